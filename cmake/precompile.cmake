# Precompiled headers. Most translation units include nlohmann/json (97 of
# the native build's 178), and parsing it costs several seconds each under the
# sanitizers. One precompiled header of it and the common standard headers
# serves every target of a build, so that a clean build parses them once.
# Only third-party and standard headers go in: a change to our own headers
# must not rebuild the header.

# g++ 12 loses the system-header status of what it reads from a precompiled
# header, and with optimisation it then reports libstdc++'s own false
# positives (-Warray-bounds in a string swap, seen in the MinGW build) as
# errors of our code. Its optimised builds therefore parse the headers as
# before; its Debug build (the tests' native build) and clang use them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(_launch_pch_default OFF)
else()
  set(_launch_pch_default ON)
endif()
option(LAUNCH_PCH "Precompile the standard and JSON headers" ${_launch_pch_default})

set(_launch_pch_headers
  <algorithm> <array> <chrono> <cstdint> <cstring> <deque> <functional> <map> <memory>
  <mutex> <optional> <set> <span> <string> <string_view> <thread> <unordered_map>
  <utility> <variant> <vector> <nlohmann/json.hpp>)

# The targets defined in `dir` and below it, but not in third-party folders
# that a build adds (the cross build compiles GoogleTest's sources).
function(_launch_targets_below dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${_sub}" NORMALIZE _ours)
    if(_ours)
      _launch_targets_below(${_sub} _more)
      list(APPEND _targets ${_more})
    endif()
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

# A library of one empty source that only carries a precompiled header of
# `headers` for other targets to reuse, compiled as a target linking `libraries`.
function(_launch_pch_carrier name libraries headers)
  if(NOT EXISTS ${CMAKE_BINARY_DIR}/pch_anchor.cpp)
    file(WRITE ${CMAKE_BINARY_DIR}/pch_anchor.cpp "")
  endif()
  add_library(${name} STATIC ${CMAKE_BINARY_DIR}/pch_anchor.cpp)
  target_link_libraries(${name} PRIVATE ${libraries})
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

function(launch_precompile_headers)
  if(NOT LAUNCH_PCH)
    return()
  endif()
  _launch_pch_carrier(launch_pch "launch_flags;launch_json" "${_launch_pch_headers}")
  _launch_targets_below(${PROJECT_SOURCE_DIR} _targets)
  foreach(_target IN LISTS _targets)
    get_target_property(_type ${_target} TYPE)
    get_target_property(_own ${_target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(_own OR _target MATCHES "^launch_(test_)?pch$")
      continue()
    endif()
    if(_type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      target_precompile_headers(${_target} REUSE_FROM launch_pch)
    endif()
  endforeach()
endfunction()

# The test programs parse GoogleTest and GoogleMock besides, which cost a
# test source as much as all the rest (7 of 14 s of a MinGW test object), so
# they share a second header that holds them too. Call it from the folder
# whose compile options the tests have. The test sources of the cross build
# are compiled with -O1, below the level at which g++ 12's false positives
# in libstdc++ appear, so they take it there too.
option(LAUNCH_TEST_PCH "Precompile the test framework's headers for the test programs" ON)
function(launch_precompile_test_headers)
  if(NOT LAUNCH_TEST_PCH)
    return()
  endif()
  if(NOT TARGET launch_test_pch)
    _launch_pch_carrier(launch_test_pch "launch_flags;launch_json;GTest::gtest;GTest::gmock"
                        "${_launch_pch_headers};<gtest/gtest.h>;<gmock/gmock.h>")
  endif()
  foreach(_target IN LISTS ARGN)
    target_precompile_headers(${_target} REUSE_FROM launch_test_pch)
  endforeach()
endfunction()
