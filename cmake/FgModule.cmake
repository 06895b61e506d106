# fg_module(<target> [DIRS folders...] [LINK libs...] [EXCLUDE class names...])
# One static library per source folder: every .cpp/.h directly in the folder
# that calls it and in the concern folders it names under DIRS. New classes
# join by dropping their pair of files into one of them. Headers are included
# by bare name, so every folder of the library is on its include path.
# EXCLUDE names classes that are built elsewhere (a loadable module).
function(fg_module target)
  cmake_parse_arguments(ARG "" "" "DIRS;LINK;EXCLUDE" ${ARGN})
  set(_dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(_d IN LISTS ARG_DIRS)
    list(APPEND _dirs ${CMAKE_CURRENT_SOURCE_DIR}/${_d})
  endforeach()
  set(_srcs "")
  foreach(_d IN LISTS _dirs)
    file(GLOB _found CONFIGURE_DEPENDS ${_d}/*.cpp ${_d}/*.h)
    list(APPEND _srcs ${_found})
  endforeach()
  foreach(_class IN LISTS ARG_EXCLUDE)
    foreach(_d IN LISTS _dirs)
      list(REMOVE_ITEM _srcs ${_d}/${_class}.cpp ${_d}/${_class}.h)
    endforeach()
  endforeach()
  add_library(${target} STATIC ${_srcs})
  target_include_directories(${target} PUBLIC ${_dirs})
  target_link_libraries(${target} PUBLIC ${ARG_LINK})
  fg_product_build(${target} ${ARG_LINK})
endfunction()

# A product library's sources compile in batches (CMake's unity build): each
# batch parses the Qt headers once for several files, which is most of a
# file's cost. FG_UNITY_BATCH_SIZE files a batch keeps one compile job near
# 1 GB; 0 compiles file by file (as an IDE or a one-file change wants).
# A batch is one translation unit, so file-local names (anonymous namespaces,
# statics) must differ between the files of one library.
set(FG_UNITY_BATCH_SIZE 8 CACHE STRING "product sources compiled as one batch; 0 turns batches off")
# Libraries that use Qt Widgets take a precompiled header with its common
# headers too (cmake/fg_pch_widgets.h); the others the plain one.
option(FG_WIDGETS_PCH "Qt Widgets headers in the precompiled header of widget libraries" ON)
function(fg_product_build target)
  if(FG_UNITY_BATCH_SIZE GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${FG_UNITY_BATCH_SIZE})
    # In a batch every source is an included file, so GCC takes a class of a
    # source that holds a member of a file-local type for one in a header.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    # X11's and xcb's headers define macros (None, Status, Cursor, ...) that
    # break every Qt header after them in a batch: such files compile alone.
    get_target_property(_srcs ${target} SOURCES)
    foreach(_s IN LISTS _srcs)
      if(_s MATCHES "\\.cpp$")
        file(STRINGS ${_s} _x11 REGEX "^#include <(X11|xcb)/")
        if(_x11)
          set_source_files_properties(${_s} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endif()
    endforeach()
  endif()
  set(_pch ${PROJECT_SOURCE_DIR}/cmake/fg_pch.h)
  if(FG_WIDGETS_PCH)
    fg_links_widgets(_widgets ${ARGN})
    if(_widgets)
      set(_pch ${PROJECT_SOURCE_DIR}/cmake/fg_pch_widgets.h)
    endif()
  endif()
  target_precompile_headers(${target} PRIVATE ${_pch})
endfunction()

# fg_add_test(<name> LABEL <unit|gui|x11|webengine|media|wayland> [HEAVY] [SLOW] [WAITS] [TIMEOUT s] SOURCES ... LINK ...)
# Registers a Qt Test executable with ctest. Each run gets a fresh temporary
# HOME and XDG folders from cmake/run-test.sh; X tests run under xvfb-run.
# Every test that is neither heavy nor SLOW (a real-time wait: a stall, a
# kill, a timer of minutes) also gets the label "quick": the gate a developer
# runs before every commit (`bash scripts/test.sh -L quick`), with no web
# engine, no sound server and no clock to wait out. SLOW tests get the label
# "slow" as well as their own; CI runs every label.
# Test executables have one or two sources: instead of a precompiled header of
# their own they reuse one of two shared ones (tests/CMakeLists.txt), by
# whether Qt Widgets is among what they link.
# Heavy tests (every webengine, media and wayland test, and those marked HEAVY:
# a web engine's processes, encoders, X servers or a compositor of their own)
# each count as FG_HEAVY_TEST_PROCESSORS of ctest's parallel jobs, so
# `ctest --parallel N` runs at most N / FG_HEAVY_TEST_PROCESSORS of them at once
# (one at a time below that), and the light tests fill the jobs left over.
# Their timings hold on a busy machine only when they do not starve each other.
# A heavy test marked WAITS spends most of its run waiting on a real clock (a
# stall, a kill's aftermath) with a processor mostly idle: it counts as
# FG_WAITING_TEST_PROCESSORS jobs, so that on two cores it runs beside one
# other test instead of alone. Mark only tests measured so (user+sys
# under half their wall time) that pass beside each other at `ctest -j 2` on
# two cores; not one that loads the machine itself (busy loops) to judge a
# bound: beside another test it misses it.
set(FG_HEAVY_TEST_PROCESSORS 3 CACHE STRING "ctest jobs one heavy test counts as")
set(FG_WAITING_TEST_PROCESSORS 1 CACHE STRING "ctest jobs one heavy test marked WAITS counts as")
function(fg_add_test name)
  cmake_parse_arguments(ARG "HEAVY;SLOW;WAITS" "LABEL;TIMEOUT" "SOURCES;LINK" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(ARG_LABEL MATCHES "^(webengine|media|wayland)$")
    set(ARG_HEAVY TRUE)
  endif()
  # Bounds for a hang, not for speed: a loaded two-core machine takes several
  # times as long as an idle one.
  if(NOT ARG_TIMEOUT)
    if(ARG_HEAVY)
      set(ARG_TIMEOUT 600)
    else()
      set(ARG_TIMEOUT 300)
    endif()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} fg_testfakes Qt6::Test)
  fg_links_widgets(_widgets ${ARG_LINK})
  if(_widgets)
    set_target_properties(${name} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM fg_testpch_widgets)
  else()
    set_target_properties(${name} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM fg_testfakes)
  endif()
  add_test(NAME ${name}
    COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/run-test.sh ${ARG_LABEL} $<TARGET_FILE:${name}>)
  # QtTest's own watchdog can miss the start of a test function when its
  # thread is starved (a busy machine) and then counts several functions as
  # one: its bound follows ctest's, just inside it (never below QtTest's own
  # 300 s), so a slow run is ended by neither and a hung one still gets
  # QtTest's report. A test may set its own.
  math(EXPR _function_ms "(${ARG_TIMEOUT} - 30) * 1000")
  if(_function_ms LESS 300000)
    set(_function_ms 300000)
  endif()
  set(_labels ${ARG_LABEL})
  if(ARG_SLOW)
    list(APPEND _labels slow)
  elseif(NOT ARG_HEAVY)
    list(APPEND _labels quick)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${_labels}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "FG_SOURCE_DIR=${PROJECT_SOURCE_DIR};FG_BUILD_DIR=${PROJECT_BINARY_DIR};QTEST_FUNCTION_TIMEOUT=${_function_ms}")
  if(ARG_HEAVY AND ARG_WAITS)
    set_tests_properties(${name} PROPERTIES PROCESSORS ${FG_WAITING_TEST_PROCESSORS})
  elseif(ARG_HEAVY)
    set_tests_properties(${name} PROPERTIES PROCESSORS ${FG_HEAVY_TEST_PROCESSORS})
  endif()
endfunction()

# Sets <out> to TRUE when Qt Widgets' compile definitions reach a target that
# links <libs>: through their interfaces, as CMake hands them on. The targets
# must exist already (the product's do, as tests/ is added after them).
function(fg_links_widgets out)
  set(_todo ${ARGN})
  set(_seen "")
  while(_todo)
    list(POP_FRONT _todo _lib)
    if(NOT TARGET "${_lib}" OR "${_lib}" IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen "${_lib}")
    if(_lib STREQUAL "Qt6::Widgets")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(_deps "${_lib}" INTERFACE_LINK_LIBRARIES)
    if(_deps)
      list(APPEND _todo ${_deps})
    endif()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Adds every direct child folder that has a CMakeLists.txt (test groups join by
# themselves, so parallel work never edits a shared list).
function(fg_add_child_dirs)
  file(GLOB _children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _children)
  foreach(_c IN LISTS _children)
    if(NOT _c STREQUAL "fakes" AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_c}/CMakeLists.txt)
      add_subdirectory(${_c})
    endif()
  endforeach()
endfunction()
