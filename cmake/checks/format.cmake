cmake_minimum_required(VERSION 3.25)
# Fails when a source file of the libraries, their tests or the benchmarks is not as clang-format
# (the Debian package, with the repository's .clang-format) would write it.
# Run as: cmake -DSOURCE_DIR=<repository root> -DCLANG_FORMAT=<clang-format> -P format.cmake

if(NOT CLANG_FORMAT)
  message(FATAL_ERROR "format: clang-format was not found; scripts/setup.sh installs it")
endif()

set(files "")
foreach(root tavix-platform tavix-exchange tavix-codegen bench fuzz)
  file(GLOB_RECURSE found RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${root}/*.hpp ${SOURCE_DIR}/${root}/*.cpp)
  list(APPEND files ${found})
endforeach()
list(SORT files)

execute_process(
  COMMAND ${CLANG_FORMAT} --dry-run --Werror ${files}
  WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)

if(NOT result EQUAL 0)
  # One line per file, then the first places, so that a large difference stays readable.
  string(REGEX MATCHALL "[^\n]+: error: code should be clang-formatted" places "${output}")
  set(unformatted "")
  foreach(place ${places})
    string(REGEX REPLACE ":[0-9]+:[0-9]+: error: .*" "" file "${place}")
    list(APPEND unformatted ${file})
  endforeach()
  list(REMOVE_DUPLICATES unformatted)
  list(LENGTH unformatted count)
  list(JOIN unformatted "\n  " listed)
  string(SUBSTRING "${output}" 0 3000 first)
  message(FATAL_ERROR
    "format: ${count} file(s) differ from clang-format (run `clang-format -i` on them):\n"
    "  ${listed}\n\nFirst differences:\n${first}")
endif()
message(STATUS "format: every file is as clang-format writes it")
