# fg_module(<target> [LINK libs...] [EXCLUDE class names...])
# One static library per source folder: every .cpp/.h directly in the folder
# that calls it. New classes join by dropping their pair of files in. EXCLUDE
# names classes of the folder that are built elsewhere (a loadable module).
function(fg_module target)
  cmake_parse_arguments(ARG "" "" "LINK;EXCLUDE" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(_class IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/${_class}.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${_class}.h)
  endforeach()
  add_library(${target} STATIC ${_srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_LINK})
  target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/fg_pch.h)
endfunction()

# fg_add_test(<name> LABEL <unit|gui|x11|webengine|media> SOURCES ... LINK ...)
# Registers a Qt Test executable with ctest. Each run gets a fresh temporary
# HOME and XDG folders from cmake/run-test.sh; X tests run under xvfb-run.
# Test executables have one or two sources, so a precompiled header of their
# own would cost more disk and time than it saves.
function(fg_add_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LINK" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} fg_testfakes Qt6::Test)
  add_test(NAME ${name}
    COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/run-test.sh ${ARG_LABEL} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "FG_SOURCE_DIR=${PROJECT_SOURCE_DIR};FG_BUILD_DIR=${PROJECT_BINARY_DIR}")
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
