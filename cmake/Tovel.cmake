# Build helpers shared by every directory of the project.

if(TOVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Each target's sources compile as a few large units: most of the build's time went into
# parsing the same GoogleTest, nlohmann and standard headers again for every file. So the
# file-local names of a batch's sources meet: a helper that several need lives once, in a
# header beside them. A source that cannot share a unit for another reason (a header that
# conflicts with another's) compiles on its own (tovel_compile_alone, its reason beside the
# call); none does today. A source with compile definitions or options of its own leaves its
# batch as well, so those go to the whole target.
option(TOVEL_UNITY_BUILD "Compile each target's sources in batches" ON)
if(TOVEL_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)
endif()

function(tovel_compile_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# tovel_batch_holds_file_local_types(TARGET): GCC reads the sources of a batch as
# included files, and so warns of a type with external linkage in one of them that holds
# a file-local type of that source (-Wsubobject-linkage), as it would in a header that
# several units include. A source is in one batch only, so that cannot happen; the
# warning goes off for the targets whose sources have such a type (a coroutine's frame
# holding a file-local type, a class's hidden part holding one), each saying which.
function(tovel_batch_holds_file_local_types target)
  if(TOVEL_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Our own code builds without a single warning.
function(tovel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wshadow -Wnon-virtual-dtor)
endfunction()

function(tovel_add_existing_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# tovel_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Headers live beside the sources; include paths start at the project root
# ("TovelCore/Foundation/PublicKey.h", "host/internal/wireguard/Device.h").
function(tovel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  tovel_warnings(${name})
endfunction()

# Every test parses GoogleTest and most parse nlohmann: one precompiled header, made
# once by this empty program (built with the same flags as a test), serves them all.
# Not in optimised builds: there GCC 12 with a precompiled header reports false
# array-bounds faults inside libstdc++, and parsing is a small part of the time.
# Tests' own code is built at -O1 there: it is the product's code that must run as
# shipped, and the tests' large template-heavy sources are most of the build's time.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(TOVEL_TEST_PRECOMPILED_HEADER OFF)
  set(TOVEL_TEST_OPTIMISATION -O1)
else()
  set(TOVEL_TEST_PRECOMPILED_HEADER ON)
  set(TOVEL_TEST_OPTIMISATION "")
endif()

function(tovel_test_precompiled_header)
  if(TARGET TovelTestHeaders OR NOT TOVEL_TEST_PRECOMPILED_HEADER)
    return()
  endif()
  add_executable(TovelTestHeaders ${PROJECT_SOURCE_DIR}/cmake/TestHeaders.cpp)
  target_link_libraries(TovelTestHeaders PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
  target_precompile_headers(TovelTestHeaders PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)
  tovel_warnings(TovelTestHeaders)
  tovel_test_threads(TovelTestHeaders)
endfunction()

# Every test compiles with -pthread (_REENTRANT), as GLib's flags have each GLib user do,
# so that the one precompiled header fits the GLib tests and the others alike.
function(tovel_test_threads target)
  target_compile_options(${target} PRIVATE -pthread)
endfunction()

# tovel_test(NAME SOURCES ... LIBS ... [LABELS ...] [TIMEOUT seconds] [DISPLAY] [KEYRING])
# One CTest entry per test executable. Label "netns" marks tests that build network
# namespaces: they need root and /dev/net/tun and skip themselves elsewhere. DISPLAY
# runs the test on a display of its own (xvfb-run -a) and labels it "display". KEYRING
# runs it against a Secret Service of its own (a private D-Bus session and
# gnome-keyring, with temporary HOME and XDG directories) and labels it "keyring".
function(tovel_test name)
  cmake_parse_arguments(ARG "DISPLAY;KEYRING" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  tovel_test_precompiled_header()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock TovelTestMain)
  if(TOVEL_TEST_PRECOMPILED_HEADER)
    target_precompile_headers(${name} REUSE_FROM TovelTestHeaders)
  endif()
  tovel_warnings(${name})
  tovel_test_threads(${name})
  target_compile_options(${name} PRIVATE ${TOVEL_TEST_OPTIMISATION})
  set(command $<TARGET_FILE:${name}>)
  if(ARG_DISPLAY)
    set(command ${PROJECT_SOURCE_DIR}/cmake/run-on-display.sh ${command})
    list(APPEND ARG_LABELS display)
  endif()
  if(ARG_KEYRING)
    # Outermost: it clears DISPLAY, which xvfb-run then sets for the test.
    set(command ${PROJECT_SOURCE_DIR}/TovelMac/KeyStore/testing/with-private-keyring ${command})
    list(APPEND ARG_LABELS keyring)
  endif()
  add_test(NAME ${name} COMMAND ${command})
  if(ARG_DISPLAY)
    # Without xvfb-run the script says so and the test counts as skipped.
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "TOVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# tovel_benchmark(NAME SOURCES ... LIBS ...): built with the tree, run by tools/bench only.
function(tovel_benchmark name)
  if(NOT TOVEL_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # Its main refuses what Google Benchmark's would run or pass over (a typo, --help).
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} HalcyraBenchmarkMain)
  tovel_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY TOVEL_TOOL_PROGRAMS ${name})
endfunction()

# tovel_fuzzer(NAME SOURCES ... LIBS ...): a libFuzzer harness, built only with
# -DTOVEL_FUZZ=ON and clang (tools/fuzz does both); the tree is then instrumented for it.
option(TOVEL_FUZZ "Build the libFuzzer harnesses (needs clang)" OFF)
if(TOVEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOVEL_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # Undefined behaviour stops the harness like any other finding, so its input is saved.
  # All of it but the check of calls through a pointer of another function type, which
  # clang 14 cannot emit beside the coverage counters for some coroutines ("Cannot
  # represent a difference across sections"); g++'s sanitizer builds have no such check.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

function(tovel_fuzzer name)
  if(NOT TOVEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  tovel_warnings(${name})
endfunction()
