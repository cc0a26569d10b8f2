# Helpers shared by every module, test and tool.
#
# ombrel_module(<name> [SOURCES <files...>] DEPS <targets...>)
#   Builds src/<name>/*.cpp into the static library ombrel_<name> (alias ombrel::<name>), with
#   src/ as its public include root, and adds it to ombrel_core. A module with only headers is an
#   interface library. SOURCES names the files instead, for a folder that builds two libraries of
#   different layers.
# ombrel_test(<name> SOURCES <files...> DEPS <targets...> [LABELS <labels...>] [TIMEOUT <s>])
#   A GoogleTest executable registered with CTest, one CTest case per test. Tests find the source,
#   build and shared test-data folders through tests/testing/paths.hpp.

set_property(GLOBAL PROPERTY OMBREL_CORE_MODULES "")

function(ombrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(OMBREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(ombrel_module name)
  cmake_parse_arguments(M "NO_CORE" "" "DEPS;SOURCES" ${ARGN})
  if(M_SOURCES)
    list(TRANSFORM M_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE _sources)
  else()
    file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp)
  endif()
  set(_target ombrel_${name})
  if(_sources)
    add_library(${_target} STATIC ${_sources})
    target_include_directories(${_target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${_target} PUBLIC ${M_DEPS})
    ombrel_warnings(${_target})
  else()
    add_library(${_target} INTERFACE)
    target_include_directories(${_target} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${_target} INTERFACE ${M_DEPS})
  endif()
  add_library(ombrel::${name} ALIAS ${_target})
  if(NOT M_NO_CORE)
    set_property(GLOBAL APPEND PROPERTY OMBREL_CORE_MODULES ${_target})
  endif()
endfunction()

function(ombrel_test name)
  cmake_parse_arguments(T "" "TIMEOUT;WRAPPER" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} ombrel_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  ombrel_warnings(${name})
  if(T_WRAPPER)
    # Every run of the program, the listing of its tests included, goes through the wrapper.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${T_WRAPPER})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(_labels "")
  if(T_LABELS)
    set(_labels LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT} ${_labels})
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt, in name order,
# but those named after SKIP.
function(ombrel_add_subdirectories)
  cmake_parse_arguments(A "" "" "SKIP" ${ARGN})
  file(GLOB _entries LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _entries)
  foreach(_entry IN LISTS _entries)
    if(_entry IN_LIST A_SKIP)
      continue()
    endif()
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_entry} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_entry}/CMakeLists.txt)
      add_subdirectory(${_entry})
    endif()
  endforeach()
endfunction()
