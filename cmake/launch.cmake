# Shared settings: warnings, the platform switch, nlohmann/json for both builds.

if(WIN32)
  set(LAUNCH_OS win32)
  enable_language(RC)
else()
  set(LAUNCH_OS host)
endif()

# The Windows account calls come in two variants, chosen when a program is
# linked: the system's own (os/win32/system/) for the shipped programs, and
# the host layer's account records (os/win32/records/) for the programs that
# run under Wine in the tests, because Wine has no local accounts and no
# logon. Everything else is the same objects in both. Natively there is one
# variant, inside launch_os.
function(launch_link_accounts target kind)
  if(WIN32)
    # The variant's objects call into the platform layer, which a program
    # that uses none of it (a test child) does not link otherwise.
    target_link_libraries(${target} PRIVATE launch_os_${kind} launch_os)
  endif()
endfunction()

# Every program of the project: on Windows it carries the application
# manifest (long paths, no installer guess), see os/win32/program.manifest,
# and links the system's account calls. A Windows build with tests also
# links a copy of it with the account records into test-bin/, beside the
# test programs, for the end-to-end tests under Wine.
function(launch_program target)
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_libraries ${target} LINK_LIBRARIES)
  if(WIN32)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/os/win32/program.rc)
  endif()
  launch_link_accounts(${target} system)
  if(WIN32 AND LAUNCH_TESTS)
    # Both copies link the same objects of the program's own sources,
    # compiled once.
    add_library(${target}-objects OBJECT ${_sources})
    target_link_libraries(${target}-objects PRIVATE ${_libraries})
    set_property(TARGET ${target} PROPERTY SOURCES
      $<TARGET_OBJECTS:${target}-objects> ${PROJECT_SOURCE_DIR}/os/win32/program.rc)
    add_executable(${target}-records $<TARGET_OBJECTS:${target}-objects> ${PROJECT_SOURCE_DIR}/os/win32/program.rc)
    target_link_libraries(${target}-records PRIVATE ${_libraries})
    launch_link_accounts(${target}-records records)
    set_target_properties(${target}-records PROPERTIES
      OUTPUT_NAME ${target} RUNTIME_OUTPUT_DIRECTORY ${LAUNCH_TEST_BIN_DIR})
  endif()
endfunction()

# Every program defined in `dir` and below it (a test's folder) links the
# account records; see launch_link_accounts.
function(launch_link_test_accounts dir)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_target IN LISTS _targets)
    get_target_property(_type ${_target} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      launch_link_accounts(${_target} records)
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${_sub}" NORMALIZE _ours)
    if(_ours)
      launch_link_test_accounts(${_sub})
    endif()
  endforeach()
endfunction()

add_library(launch_flags INTERFACE)
target_compile_options(launch_flags INTERFACE -Wall -Wextra -Wshadow -Wconversion
                       -Wno-missing-field-initializers)
# clang's -Wconversion also takes in -Wsign-conversion, which g++ leaves out for
# C++; the same set of warnings on both compilers, so that code that passes the
# native build cannot fail only the fuzz build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(launch_flags INTERFACE -Wno-sign-conversion)
endif()
if(LAUNCH_WARNINGS_AS_ERRORS)
  target_compile_options(launch_flags INTERFACE -Werror)
  # g++ 12 with optimisation (the release builds, native and MinGW) reports accesses that
  # cannot happen inside libstdc++'s inlined code: -Wrestrict in char_traits'
  # memcpy for "x" + std::string, -Wstringop-overread in the memcmp of a byte
  # vector's <=>, and -Wmaybe-uninitialized on a std::variant moved into an
  # aggregate. They stay warnings there; any other warning still fails the build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
     AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(launch_flags INTERFACE
      -Wno-error=restrict -Wno-error=stringop-overread -Wno-error=maybe-uninitialized)
  endif()
endif()
target_include_directories(launch_flags INTERFACE ${PROJECT_SOURCE_DIR})
if(WIN32)
  target_compile_definitions(launch_flags INTERFACE UNICODE _UNICODE _WIN32_WINNT=0x0A00)
endif()

# nlohmann/json is header only. The cross compiler must not see the host's whole
# include directory (its C library headers are not MinGW's), so it gets a folder
# holding nothing but a link to the nlohmann headers.
add_library(launch_json INTERFACE)
if(CMAKE_CROSSCOMPILING)
  set(_json_dir ${CMAKE_BINARY_DIR}/json-include)
  file(MAKE_DIRECTORY ${_json_dir})
  if(NOT EXISTS ${_json_dir}/nlohmann)
    file(CREATE_LINK /usr/include/nlohmann ${_json_dir}/nlohmann SYMBOLIC)
  endif()
  target_include_directories(launch_json SYSTEM INTERFACE ${_json_dir})
else()
  find_package(nlohmann_json 3.11 REQUIRED)
  target_link_libraries(launch_json INTERFACE nlohmann_json::nlohmann_json)
endif()

# Every launch starts three of our programs one after another (the launcher, the
# setup's refresh, the runner), so what each pays before main counts three
# times. Bound at start from shared libraries, libstdc++ cost each program
# about 1 ms and libcrypto about 2 ms (`perf stat -r 50` on a bare main).
# Linked in instead, with the code no program calls left out
# (--gc-sections), there is nothing to bind at start, and the programs grow by a few
# hundred kilobytes only, which matters as much: the launcher hashes every one
# of them before each session. (libcrypto stays small because the host layer
# calls its SHA-256, AES and GCM routines directly, os/host/hashing.cpp.) The C
# library stays shared, as its account lookups load modules. Not with the
# sanitizers, whose runtimes want the shared C++ library.
option(LAUNCH_STATIC_RUNTIME "Link libstdc++, libgcc and libcrypto into the native programs" OFF)
if(LAUNCH_STATIC_RUNTIME AND NOT WIN32 AND NOT LAUNCH_SANITIZE AND NOT LAUNCH_FUZZ)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-static-libstdc++ -static-libgcc -Wl,--gc-sections)
endif()

# Sanitizers and fuzzing instrumentation apply to every target of a build.
if(LAUNCH_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# Undefined behaviour aborts instead of printing and going on, so that the
# fuzzer stops at it and keeps the input.
if(LAUNCH_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
endif()
