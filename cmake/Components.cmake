# One static library per folder.  A folder's CMakeLists.txt calls
# krel_component() and everything else follows from the folder's contents:
#   - sources: every .c/.cpp below the folder, except every tests/ and nested
#     folders that are components of their own;
#   - tests: tests/*.cpp become one GoogleTest binary registered with CTest,
#     and so do the tests/*.cpp of each subfolder named in TEST_FOLDERS
#     (<target>_<subfolder>_tests, "/" made "_");
#   - exports.map: a fragment of the owning deliverable's version script
#     (the lines that go inside "global:").
#
# krel_component(<target> LIB <krel|zentgl|shared|none|module>
#                [DEPS <targets/libs>...] [TEST_DEPS <targets/libs>...]
#                [TEST_ENV <VAR=value>...] [TEST_FOLDERS <subfolder>...]
#                [TEST_SUPPORT <tests/file.cpp>...])
#
# TEST_SUPPORT files are test code that every test binary of the folder
# compiles (shared fixtures' definitions), never a binary of their own.
#
# LIB module makes the folder a shared object of its own in the libraries'
# folder (lib<target>.so beside libkrel.so and libzentgl.so) that exports
# what its exports.map lists (patterns allowed); its tests and those that name it in TEST_DEPS
# link it.
#
# TEST_ENV is the environment the folder's tests need.  The test binary
# carries it (see _krel_test_environment), so that it runs by hand, from any
# folder, as it runs under CTest.

set_property(GLOBAL PROPERTY KREL_COMPONENTS "")
set_property(GLOBAL PROPERTY ZENTGL_COMPONENTS "")
set_property(GLOBAL PROPERTY SHARED_COMPONENTS "")
set_property(GLOBAL PROPERTY KREL_EXPORT_FRAGMENTS "")
set_property(GLOBAL PROPERTY KREL_LAYERED_ARCHIVES "")
set_property(GLOBAL PROPERTY ZENTGL_EXPORT_FRAGMENTS "")

set(KREL_WARNINGS -Wall -Wextra)
if(KREL_WERROR)
  list(APPEND KREL_WARNINGS -Werror)
endif()
# GCC 12 at -O3 reports a string literal joined to a std::string
# ("k" + std::to_string(i)) as an overlapping memcpy inside libstdc++, and
# the growth of a std::vector<unsigned char> by push_back or a range insert
# as a write, a read or a copy out of bounds: false reports that GCC 13 no
# longer makes; the tests build such names and byte strings everywhere.
set(KREL_TEST_WARNINGS ${KREL_WARNINGS})
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KREL_TEST_WARNINGS -Wno-restrict -Wno-array-bounds -Wno-stringop-overflow
       -Wno-stringop-overread)
endif()

# Test binaries whose files still repeat one another's file-local names
# (constants, helpers and `using namespace` copied from file to file), so
# they cannot share a translation unit; they compile file by file until the
# shared pieces move into a header of their own.
set(KREL_UNITY_TESTS_EXCLUDED)

function(_krel_collect_sources out_var)
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  set(excluded_dirs ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  file(GLOB_RECURSE nested_tests LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/tests)
  foreach(d IN LISTS nested_tests)
    if(IS_DIRECTORY ${d} AND d MATCHES "/tests$")
      list(APPEND excluded_dirs ${d})
    endif()
  endforeach()
  foreach(n IN LISTS nested)
    get_filename_component(d ${n} DIRECTORY)
    list(APPEND excluded_dirs ${d})
  endforeach()
  set(result "")
  foreach(s IN LISTS all_sources)
    set(keep TRUE)
    foreach(d IN LISTS excluded_dirs)
      string(FIND "${s}" "${d}/" pos)
      if(pos EQUAL 0)
        set(keep FALSE)
      endif()
    endforeach()
    if(keep)
      list(APPEND result ${s})
    endif()
  endforeach()
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()

# Compiles a test binary's TEST_ENV into it: each NAME=value is set, over
# whatever the caller's environment holds, before any test or static object
# of the binary runs, as CTest would set it; LSAN_OPTIONS becomes
# LeakSanitizer's default options, which it reads before any of the
# binary's code runs.
function(_krel_test_environment test_target)
  if(NOT ARGN)
    return()
  endif()
  set(settings "")
  set(lsan_options "")
  foreach(entry IN LISTS ARGN)
    if(NOT entry MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(.*)$")
      message(FATAL_ERROR "${test_target}: TEST_ENV entry '${entry}' is not NAME=value")
    endif()
    set(name ${CMAKE_MATCH_1})
    string(REPLACE "\\" "\\\\" value "${CMAKE_MATCH_2}")
    string(REPLACE "\"" "\\\"" value "${value}")
    if(name STREQUAL "LSAN_OPTIONS")
      set(lsan_options "${value}")
    elseif(name MATCHES "SAN_OPTIONS$")
      message(FATAL_ERROR "${test_target}: ${name} is read before a test binary's code runs; "
                          "only LSAN_OPTIONS has a place in TEST_ENV")
    else()
      string(APPEND settings "    setenv(\"${name}\", \"${value}\", 1);\n")
    endif()
  endforeach()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${test_target}_environment.cpp)
  file(CONFIGURE OUTPUT ${source} @ONLY CONTENT
"// Generated from the TEST_ENV of ${test_target} (cmake/Components.cmake):
// the environment the binary's tests need, set by the binary itself.
#include <stdlib.h>

namespace {

__attribute__((constructor(101))) void SetTestEnvironment()
{
${settings}}

}  // namespace

extern \"C\" __attribute__((used)) const char* __lsan_default_options()
{
    return \"${lsan_options}\";
}
")
  target_sources(${test_target} PRIVATE ${source})
  set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# Enters a static library of the current folder in the link-layering check
# (tools/layering), which holds the symbols it takes from other archives
# against the folder's row of layers.txt.
function(krel_layered_archive target)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY KREL_LAYERED_ARCHIVES ${target} "${folder}")
endfunction()

# One GoogleTest binary of a component, registered with CTest.
function(_krel_test_binary test_target target)
  cmake_parse_arguments(T "" "" "SOURCES;TEST_DEPS;TEST_ENV" ${ARGN})
  add_executable(${test_target} ${T_SOURCES})
  target_compile_options(${test_target} PRIVATE ${KREL_TEST_WARNINGS})
  target_link_libraries(${test_target} PRIVATE ${target} ${T_TEST_DEPS}
                        GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # A test that links the emulated kernel names none of its symbols: the
  # driver code it tests finds it already loaded, by name.  Debian's GCC
  # links with --as-needed unless a sanitizer is on, which dropped it
  # from every build without one (Release), and those tests found no
  # device.
  if("krel_kmd" IN_LIST T_TEST_DEPS)
    target_link_options(${test_target} PRIVATE "LINKER:--no-as-needed")
  endif()
  # Test files make most of a clean build's compile time, and most of
  # a test file's time is GoogleTest and the standard library parsed and
  # their templates generated once more; a batch pays for them once.
  # The files of a batch share one translation unit, so names a test
  # file keeps to itself (anonymous namespaces, statics, macros) must
  # stay unique within its binary.
  # A fixture in an anonymous namespace is fine in a test file, but
  # GCC warns about it once the file is included into a batch.
  if(KREL_UNITY_TESTS AND NOT test_target IN_LIST KREL_UNITY_TESTS_EXCLUDED)
    set_target_properties(${test_target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    target_compile_options(${test_target} PRIVATE -Wno-subobject-linkage)
  endif()
  # Tests write log files and caches into their working directory.
  set(workdir ${CMAKE_CURRENT_BINARY_DIR}/${test_target}.work)
  file(MAKE_DIRECTORY ${workdir})
  add_test(NAME ${test_target} COMMAND ${test_target} WORKING_DIRECTORY ${workdir})
  _krel_test_environment(${test_target} ${T_TEST_ENV})
  set_tests_properties(${test_target} PROPERTIES TIMEOUT 300
    ENVIRONMENT "KREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};KREL_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

function(krel_component target)
  cmake_parse_arguments(A "" "LIB" "DEPS;TEST_DEPS;TEST_ENV;TEST_FOLDERS;TEST_SUPPORT" ${ARGN})
  if(NOT A_LIB)
    message(FATAL_ERROR "krel_component(${target}): LIB is required")
  endif()
  _krel_collect_sources(sources)
  if(A_LIB STREQUAL "module")
    add_library(${target} SHARED ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${KREL_WARNINGS}
                           $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>)
    target_link_libraries(${target} PRIVATE ${A_DEPS})
    set(script ${PROJECT_BINARY_DIR}/${target}.map)
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/exports.map body)
    file(WRITE ${script}.tmp "{\n  global:\n${body}\n  local: *;\n};\n")
    configure_file(${script}.tmp ${script} COPYONLY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/exports.map)
    target_link_options(${target} PRIVATE -Wl,--version-script=${script} -Wl,--no-undefined)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
    set(kind MODULE)
  elseif(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${KREL_WARNINGS}
                           $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>)
    target_link_libraries(${target} PUBLIC ${A_DEPS})
    krel_layered_archive(${target})
    set(kind STATIC)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${A_DEPS})
    set(kind INTERFACE)
  endif()

  if(kind STREQUAL "STATIC")
    if(A_LIB STREQUAL "krel")
      set_property(GLOBAL APPEND PROPERTY KREL_COMPONENTS ${target})
    elseif(A_LIB STREQUAL "zentgl")
      set_property(GLOBAL APPEND PROPERTY ZENTGL_COMPONENTS ${target})
    elseif(A_LIB STREQUAL "shared")
      set_property(GLOBAL APPEND PROPERTY SHARED_COMPONENTS ${target})
    endif()
  endif()

  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/exports.map AND NOT kind STREQUAL "MODULE")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${CMAKE_CURRENT_SOURCE_DIR}/exports.map)
    if(A_LIB STREQUAL "krel" OR A_LIB STREQUAL "shared")
      set_property(GLOBAL APPEND PROPERTY KREL_EXPORT_FRAGMENTS
                   ${CMAKE_CURRENT_SOURCE_DIR}/exports.map)
    endif()
    if(A_LIB STREQUAL "zentgl")
      set_property(GLOBAL APPEND PROPERTY ZENTGL_EXPORT_FRAGMENTS
                   ${CMAKE_CURRENT_SOURCE_DIR}/exports.map)
    endif()
  endif()
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/zentgl_exports.map)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${CMAKE_CURRENT_SOURCE_DIR}/zentgl_exports.map)
    set_property(GLOBAL APPEND PROPERTY ZENTGL_EXPORT_FRAGMENTS
                 ${CMAKE_CURRENT_SOURCE_DIR}/zentgl_exports.map)
  endif()

  if(KREL_BUILD_TESTS)
    set(support "")
    foreach(s IN LISTS A_TEST_SUPPORT)
      list(APPEND support ${CMAKE_CURRENT_SOURCE_DIR}/${s})
    endforeach()
    file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(support)
      list(REMOVE_ITEM test_sources ${support})
      # Compiled on their own: in a batch their file-local names would meet
      # those of the test files around them.
      set_source_files_properties(${support} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    if(test_sources)
      _krel_test_binary(${target}_tests ${target} SOURCES ${test_sources} ${support}
                        TEST_DEPS ${A_TEST_DEPS} TEST_ENV ${A_TEST_ENV})
    endif()
    foreach(sub IN LISTS A_TEST_FOLDERS)
      file(GLOB sub_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/tests/*.cpp)
      if(NOT sub_sources)
        message(FATAL_ERROR "krel_component(${target}): ${sub}/tests holds no test")
      endif()
      string(REPLACE "/" "_" name ${sub})
      _krel_test_binary(${target}_${name}_tests ${target} SOURCES ${sub_sources} ${support}
                        TEST_DEPS ${A_TEST_DEPS} TEST_ENV ${A_TEST_ENV})
    endforeach()
  endif()
endfunction()

find_package(Threads REQUIRED)

# Moves whole test files of a folder's test binary into a binary of their
# own, so that CTest runs the two side by side; the new binary gets what
# the folder's binary has (libraries, options, definitions, dependencies,
# the unity batches, the test's environment and time limit) and a working
# folder of its own.  Call it after everything else the folder sets on its
# test binary.  The files are named relative to the folder's tests/; a
# file that is not there stops the configuration, so that a renamed file
# cannot fall out of every binary.
#
# krel_split_tests(<test_target> <new_test_target> [SHARED <file>...]
#                  FILES <file>...)
#
# SHARED files (helpers several test files use, not tests themselves) stay
# in <test_target> and are built into the new binary as well.
function(krel_split_tests test_target new_target)
  cmake_parse_arguments(A "" "" "SHARED;FILES" ${ARGN})
  if(NOT TARGET ${test_target})
    return()
  endif()
  get_target_property(sources ${test_target} SOURCES)
  set(moved "")
  foreach(f IN LISTS A_FILES)
    set(path ${CMAKE_CURRENT_SOURCE_DIR}/tests/${f})
    if(NOT path IN_LIST sources)
      message(FATAL_ERROR "krel_split_tests(${new_target}): tests/${f} is not a test file of ${test_target}")
    endif()
    list(REMOVE_ITEM sources ${path})
    list(APPEND moved ${path})
  endforeach()
  foreach(f IN LISTS A_SHARED)
    list(APPEND moved ${CMAKE_CURRENT_SOURCE_DIR}/tests/${f})
  endforeach()
  set_property(TARGET ${test_target} PROPERTY SOURCES ${sources})
  add_executable(${new_target} ${moved})
  foreach(p IN ITEMS LINK_LIBRARIES COMPILE_OPTIONS COMPILE_DEFINITIONS LINK_OPTIONS INCLUDE_DIRECTORIES
                     UNITY_BUILD UNITY_BUILD_BATCH_SIZE)
    get_target_property(value ${test_target} ${p})
    if(NOT value STREQUAL "value-NOTFOUND")
      set_property(TARGET ${new_target} PROPERTY ${p} ${value})
    endif()
  endforeach()
  get_target_property(deps ${test_target} MANUALLY_ADDED_DEPENDENCIES)
  if(deps)
    add_dependencies(${new_target} ${deps})
  endif()
  # The binary's compiled-in environment (see _krel_test_environment).
  set(environment ${CMAKE_CURRENT_BINARY_DIR}/${test_target}_environment.cpp)
  if(environment IN_LIST sources)
    target_sources(${new_target} PRIVATE ${environment})
  endif()
  set(workdir ${CMAKE_CURRENT_BINARY_DIR}/${new_target}.work)
  file(MAKE_DIRECTORY ${workdir})
  add_test(NAME ${new_target} COMMAND ${new_target} WORKING_DIRECTORY ${workdir})
  foreach(p IN ITEMS TIMEOUT ENVIRONMENT)
    get_test_property(${test_target} ${p} value)
    if(value)
      set_tests_properties(${new_target} PROPERTIES ${p} "${value}")
    endif()
  endforeach()
endfunction()
