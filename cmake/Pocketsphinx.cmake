# Debian's pocketsphinx.pc names include folders that do not all exist, which
# makes an IMPORTED_TARGET from pkg_check_modules unusable. Build the target by
# hand from the flags, keeping only folders that are really there.
pkg_check_modules(PS_RAW QUIET pocketsphinx)
add_library(Pocketsphinx::Pocketsphinx INTERFACE IMPORTED)
set(_ps_dirs "")
foreach(_d IN LISTS PS_RAW_INCLUDE_DIRS)
  if(IS_DIRECTORY "${_d}")
    list(APPEND _ps_dirs "${_d}")
  endif()
endforeach()
foreach(_d /usr/include/pocketsphinx /usr/include/sphinxbase)
  if(IS_DIRECTORY "${_d}")
    list(APPEND _ps_dirs "${_d}")
  endif()
endforeach()
list(REMOVE_DUPLICATES _ps_dirs)
find_library(PS_LIB pocketsphinx)
find_library(SPHINXBASE_LIB sphinxbase)
if(NOT PS_LIB OR NOT SPHINXBASE_LIB)
  message(FATAL_ERROR "pocketsphinx libraries not found: run scripts/setup-deps.sh")
endif()
set_target_properties(Pocketsphinx::Pocketsphinx PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_ps_dirs}"
  INTERFACE_LINK_LIBRARIES "${PS_LIB};${SPHINXBASE_LIB}")
# Where the packaged en-us model lives; handed to the code as a default.
set(POCKETSPHINX_MODEL_DIR "/usr/share/pocketsphinx/model/en-us" CACHE PATH "pocketsphinx en-us model folder")
