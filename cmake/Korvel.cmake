# One static library per component directory, one test executable per directory.
set(KORVEL_WARNINGS -Wall -Wextra -Wpedantic -Werror)
# g++ 12's optimiser reports false bounds/overlap faults inside inlined std::vector and
# std::string copies, and memcmp bounds it cannot see inside std::lexicographical_compare;
# keep them visible but not fatal in optimised builds.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
   AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(APPEND KORVEL_WARNINGS -Wno-error=array-bounds -Wno-error=stringop-overflow
       -Wno-error=stringop-overread -Wno-error=restrict -Wno-error=maybe-uninitialized)
endif()

# lld links the test executables, each holding most of the libraries, several times faster than
# the default linker.
find_program(KORVEL_LLD NAMES ld.lld)
if(KORVEL_LLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options(-fuse-ld=lld)
endif()

# ctest starts a process per test, over two thousand of them: a position-dependent executable
# starts without first relocating its two million pointers, in about half the time.
if(KORVEL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options(-no-pie)
endif()

# Unity builds (CMAKE_UNITY_BUILD=ON, as ./dev test configures): each target's sources are
# compiled in batches, so the headers they share are parsed and their templates generated once
# a batch instead of once a file. g++ then takes the files of a batch for headers and warns of
# types in their anonymous namespaces; in one translation unit that is no fault.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KORVEL_WARNINGS -Wno-subobject-linkage)
endif()

# Precompiled headers: the outside libraries' headers, compiled once per kind of target and
# reused by every target of that kind. Only headers that never change during development go
# in (no project or generated headers), so editing the project never invalidates them.
option(KORVEL_PCH "Precompile the outside libraries' headers" ON)

set(KORVEL_PCH_STD
  <algorithm> <array> <chrono> <cstdint> <cstring> <expected> <functional> <map> <memory>
  <optional> <span> <string> <string_view> <utility> <vector>)
# nlohmann's JSON comes with fmt: nearly every target that formats also reads JSON, and one kind
# fewer keeps the number of precompiled headers down.
set(KORVEL_PCH_FMT <fmt/format.h> <nlohmann/json.hpp>)
set(KORVEL_PCH_PROTO
  <google/protobuf/message.h> <google/protobuf/generated_message_reflection.h>
  <google/protobuf/any.pb.h>)
set(KORVEL_PCH_TESTS <gtest/gtest.h>)

# The targets and libraries <target> links, directly or through other targets.
function(_korvel_link_closure out)
  set(seen)
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo item)
    string(REGEX REPLACE "^\\$<LINK_LIBRARY:[A-Z_]+,(.*)>$" "\\1" item "${item}")
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(TARGET ${item})
      get_target_property(libs ${item} INTERFACE_LINK_LIBRARIES)
      if(libs)
        list(APPEND todo ${libs})
      endif()
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# korvel_precompile(<target> <lib|tests> DEPS ...): <target> reuses the precompiled headers of
# its kind: the standard library's, fmt's (with JSON) and protobuf's when it links them,
# GoogleTest's for tests.
function(korvel_precompile target kind)
  if(NOT KORVEL_PCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  _korvel_link_closure(closure ${ARG_DEPS})
  set(donor korvel_pch_${kind})
  set(headers ${KORVEL_PCH_STD})
  set(donor_deps)
  if("fmt::fmt" IN_LIST closure)
    string(APPEND donor _fmt)
    list(APPEND headers ${KORVEL_PCH_FMT})
    list(APPEND donor_deps fmt::fmt nlohmann_json::nlohmann_json)
  endif()
  if(TARGET korvel_proto_objects AND "korvel_proto_objects" IN_LIST closure)
    string(APPEND donor _proto)
    list(APPEND headers ${KORVEL_PCH_PROTO})
    list(APPEND donor_deps protobuf::libprotobuf)
  endif()
  if(kind STREQUAL "tests")
    list(APPEND headers ${KORVEL_PCH_TESTS})
    list(APPEND donor_deps GTest::gtest)
  endif()
  if(NOT TARGET ${donor})
    set(src ${PROJECT_BINARY_DIR}/korvel_pch/${donor}.cpp)
    if(NOT EXISTS ${src})
      file(WRITE ${src} "// Compiles the precompiled headers of kind ${donor}.\n")
    endif()
    add_library(${donor} OBJECT ${src})
    target_compile_options(${donor} PRIVATE ${KORVEL_WARNINGS})
    target_link_libraries(${donor} PRIVATE ${donor_deps})
    target_precompile_headers(${donor} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${donor})
endfunction()

# korvel_library(<name> SOURCES ... [DEPS ...])
function(korvel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    # Header-only for now.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KORVEL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  korvel_precompile(${name} lib DEPS ${ARG_DEPS})
endfunction()

# korvel_tests(<name> SOURCES ... [DEPS ...] [LONG]): LONG marks tests that run real processes for
# a minute or more, mostly waiting on them; ctest starts them first, so that they overlap the
# rest instead of trailing it.
function(korvel_tests name)
  if(NOT KORVEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "LONG" "" "SOURCES;DEPS" ${ARGN})
  set(cost)
  if(ARG_LONG)
    set(cost COST 1000)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KORVEL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  korvel_precompile(${name} tests DEPS ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES
    ENVIRONMENT "KORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${cost})
endfunction()

# korvel_component(<name> [DEPS ...]): the directory's *.cpp become library <name>, its
# *_test.cpp become test executable <name>_test. Several people can add files without
# touching the list.
function(korvel_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(REMOVE_ITEM sources ${tests})
  korvel_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  if(tests)
    korvel_tests(${name}_test SOURCES ${tests} DEPS ${name} ${ARG_TEST_DEPS})
  endif()
endfunction()

# korvel_proto_library(<target> <import dir> <output dir> <.proto files...>): a static library of
# the files' generated code, its headers under the output dir.
function(korvel_proto_library target import_dir out_dir)
  add_library(${target} STATIC ${ARGN})
  file(MAKE_DIRECTORY ${out_dir})
  protobuf_generate(
    TARGET ${target}
    LANGUAGE cpp
    IMPORT_DIRS ${import_dir}
    PROTOC_OUT_DIR ${out_dir})
  target_include_directories(${target} SYSTEM PUBLIC ${out_dir})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf)
  # In a unity build the generated files share a translation unit; each defines the same two
  # file-level tables, so those take a name of their own per file (the one protobuf header that
  # uses the names comes first, untouched).
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD_UNIQUE_ID KORVEL_PROTO_UNITY_ID
    UNITY_BUILD_CODE_BEFORE_INCLUDE
      "#include <google/protobuf/generated_message_reflection.h>\n#define KORVEL_PROTO_PASTE2(a, b) a##b\n#define KORVEL_PROTO_PASTE(a, b) KORVEL_PROTO_PASTE2(a, b)\n#define schemas KORVEL_PROTO_PASTE(schemas_, KORVEL_PROTO_UNITY_ID)\n#define file_default_instances KORVEL_PROTO_PASTE(file_default_instances_, KORVEL_PROTO_UNITY_ID)"
    UNITY_BUILD_CODE_AFTER_INCLUDE
      "#undef schemas\n#undef file_default_instances\n#undef KORVEL_PROTO_PASTE\n#undef KORVEL_PROTO_PASTE2")
endfunction()
