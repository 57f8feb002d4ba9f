# Warning and sanitizer flags shared by every target of the project, and the language standard,
# which the installed targets carry to their consumers.
add_library(tavix_options INTERFACE)
target_compile_features(tavix_options INTERFACE cxx_std_23)
target_compile_options(tavix_options INTERFACE
  $<BUILD_INTERFACE:-Wall -Wextra -Wconversion -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers>
  $<BUILD_INTERFACE:$<$<BOOL:${TAVIX_WERROR}>:-Werror>>)
# g++ 12 reports false "maybe uninitialized" warnings when it moves a std::variant with a
# non-trivial alternative (every error value of the project), so that one warning stays off.
target_compile_options(tavix_options INTERFACE $<BUILD_INTERFACE:-Wno-maybe-uninitialized>)
# Case records carry repository-relative source paths.
target_compile_options(tavix_options INTERFACE
  $<BUILD_INTERFACE:-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=>)
if(TAVIX_SANITIZE)
  # In the build only: installing a sanitized build must not force the sanitizers on a consumer.
  target_compile_options(tavix_options INTERFACE
    $<BUILD_INTERFACE:-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined>)
  target_link_options(tavix_options INTERFACE $<BUILD_INTERFACE:-fsanitize=address,undefined>)
  # The sanitized build compiles at -O1 with line tables only (after the build type's flags, so
  # these win): its reports need file and line, not variable locations, and the tests run about
  # as fast as at -O2, while the build takes well under half the time.
  target_compile_options(tavix_options INTERFACE $<BUILD_INTERFACE:-O1 -g1>)
endif()
set_target_properties(tavix_options PROPERTIES EXPORT_NAME options)
install(TARGETS tavix_options EXPORT tavixTargets)

# Test code and case code only drive the library and compare what it returns, so in an optimised
# build they compile at -O1 (a quarter to a third less compile time, tests about as fast), while
# the library keeps the build type's optimisation.
set(TAVIX_TEST_CODE_OPTIONS $<$<CONFIG:Release>:-O1>)

# The heavy third-party and standard headers that nearly every source of the project includes;
# parsing them is about half the compile time of a source, so the libraries, the cases and the test
# programs each parse them once into a precompiled header.
set(TAVIX_COMMON_HEADERS
  <fmt/format.h>
  <algorithm> <array> <cstdint> <expected> <functional> <limits> <map> <memory> <optional>
  <set> <span> <string> <string_view> <tuple> <utility> <variant> <vector>)
set(TAVIX_PLATFORM_HEADERS
  <tavix_platform/arithmetic.hpp> <tavix_platform/expected.hpp> <tavix_platform/invariant.hpp>
  <tavix_platform/log.hpp> <tavix_platform/render.hpp>)

# The precompiled header of several test programs: the common headers plus `HEADERS`. Sharing one
# needs the same compile flags and definitions in every program that reuses it, so a header target
# links what its programs link.
# tavix_add_test_headers(target LIBS libs... HEADERS headers...)
function(tavix_add_test_headers target)
  cmake_parse_arguments(ARG "" "" "LIBS;HEADERS" ${ARGN})
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/${target}.cpp
    CONTENT "// Builds a precompiled header that several programs share.\n")
  add_library(${target} OBJECT ${PROJECT_BINARY_DIR}/${target}.cpp)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} fmt::fmt tavix_options)
  target_compile_options(${target} PRIVATE ${TAVIX_TEST_CODE_OPTIONS})
  target_precompile_headers(${target} PRIVATE ${TAVIX_COMMON_HEADERS} ${ARG_HEADERS})
endfunction()

# Each test unit instantiates the same printers, renderings and variants again, which is most of
# its compile time, so test code compiles in batches of sources: one translation unit per batch of
# `TAVIX_UNITY_BATCH_SIZE` files, taken in the order the folder's glob lists them. The price is that
# names at namespace scope (anonymous namespaces included) must be distinct across all files of a
# program: a helper that two files need lives in the folder's support header, a helper of one file
# carries a name of its own. A new file needs no listing; the glob picks it up and it joins a batch.
# A file that must compile alone (one being rewritten elsewhere, say) is excluded with
# `set_source_files_properties(FILE PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)`.
# The libraries' own sources compile in batches too (their `LIBRARY` batches), under the same rule
# on names. Both are off in a plain configure, so that an edit recompiles its file alone and
# compile_commands.json lists every source for editors and tools; scripts/run.sh, and so CI, turn
# them on.
option(TAVIX_UNITY_TESTS "Compile test and case code in batches of sources" OFF)
option(TAVIX_UNITY_LIBRARIES "Compile the libraries' sources in batches" OFF)
# Sixty-four, so that every test program and the cases compile as one batch: a cold build took
# 10 % less CPU time than with sixteen in Release and 14 % less in the sanitized build (sixteen had
# taken 14 % less than eight). The price is that an edit recompiles its whole batch, up to about
# two minutes for the largest test programs in the sanitized build.
set(TAVIX_UNITY_BATCH_SIZE 64 CACHE STRING "Sources per translation unit of batched code")

# tavix_unity_sources(target [LIBRARY] [BATCH_SIZE size]): compiles the target's sources in batches
# as described above, of `size` sources (default `TAVIX_UNITY_BATCH_SIZE`).
function(tavix_unity_sources target)
  cmake_parse_arguments(ARG "LIBRARY" "BATCH_SIZE" "" ${ARGN})
  if(NOT ARG_BATCH_SIZE)
    set(ARG_BATCH_SIZE ${TAVIX_UNITY_BATCH_SIZE})
  endif()
  if((ARG_LIBRARY AND TAVIX_UNITY_LIBRARIES) OR (NOT ARG_LIBRARY AND TAVIX_UNITY_TESTS))
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${ARG_BATCH_SIZE})
  endif()
endfunction()

# Test entries that a sanitized build does not register, as gtest patterns. Each runs code that
# another entry runs under the sanitizers too, and checks what only differs between runs of that
# code, not within one: a thread count, which AddressSanitizer and UndefinedBehaviorSanitizer do
# not see. The optimised build runs them all.
set(TAVIX_UNSANITIZED_TESTS PlannedProgramDigests.AreTheRecordedOnesOnEightThreads/*)

# tavix_add_gtest(name sources... LIBS libs... [HEADERS header_target] [UNITY])
function(tavix_add_gtest name)
  cmake_parse_arguments(ARG "UNITY" "HEADERS" "LIBS" ${ARGN})
  if(NOT ARG_HEADERS)
    set(ARG_HEADERS tavix_test_headers)
  endif()
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main tavix_options)
  target_compile_options(${name} PRIVATE ${TAVIX_TEST_CODE_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM ${ARG_HEADERS})
  if(ARG_UNITY)
    tavix_unity_sources(${name})
  endif()
  set(filter)
  if(TAVIX_SANITIZE)
    list(JOIN TAVIX_UNSANITIZED_TESTS ":" unsanitized)
    set(filter TEST_FILTER "-${unsanitized}")
  endif()
  # CTest names an entry `Suite.Test`; the label names its program (`ctest -L '^name$'`).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${filter} PROPERTIES LABELS ${name})
endfunction()
