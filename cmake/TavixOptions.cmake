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

# tavix_add_gtest(name sources... LIBS libs...)
function(tavix_add_gtest name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main tavix_options)
  target_precompile_headers(${name} REUSE_FROM tavix_test_headers)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

# The test programs share one precompiled header of the heavy third-party and standard headers
# they all include. Sharing it needs the same compile flags and definitions in every test
# program: they all take theirs from tavix_options, GTest and {fmt}, as this target does.
function(tavix_add_test_headers)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/tavix_test_headers.cpp
    CONTENT "// Builds the precompiled header that the test programs share.\n")
  add_library(tavix_test_headers OBJECT ${PROJECT_BINARY_DIR}/tavix_test_headers.cpp)
  target_link_libraries(tavix_test_headers PRIVATE GTest::gtest fmt::fmt tavix_options)
  target_precompile_headers(tavix_test_headers PRIVATE
    <gtest/gtest.h> <fmt/format.h>
    <algorithm> <array> <cstdint> <expected> <functional> <limits> <map> <memory> <optional>
    <set> <span> <string> <string_view> <tuple> <utility> <variant> <vector>)
endfunction()
