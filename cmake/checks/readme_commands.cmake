cmake_minimum_required(VERSION 3.25)
# Runs the commands that README.md shows, so that none of them drifts from the tree or passes by
# selecting nothing. A command is a line of a fenced block without a language (or marked sh,
# shell or bash), read up to a ` #` comment. It runs from the repository root with
# `build/release` standing for this build's directory, and fails when it exits nonzero or its
# output says it selected no test or case; a `ctest` command must also carry --no-tests=error.
# Commands that make builds of their own (`bash scripts/...`, and `cmake ...`: the install steps)
# and benchmarks (`python3 bench/...`, `build/release/bench/...`; they are not tests) are skipped
# and listed. Any other command fails the check until it is classified here.
# Run as: cmake -DSOURCE_DIR=<repository root> -DBINARY_DIR=<build directory> -P readme_commands.cmake

file(READ ${SOURCE_DIR}/README.md readme)
# Lines are cut by hand: a list of lines would split them at `;` and treat `[` specially.
set(commands_run 0)
set(skipped "")
set(in_commands OFF)
set(in_other OFF)
set(rest "${readme}")
while(NOT rest STREQUAL "")
  string(FIND "${rest}" "\n" end)
  if(end EQUAL -1)
    set(line "${rest}")
    set(rest "")
  else()
    string(SUBSTRING "${rest}" 0 ${end} line)
    math(EXPR next "${end} + 1")
    string(SUBSTRING "${rest}" ${next} -1 rest)
  endif()

  if(line MATCHES "^```(.*)$")
    set(language "${CMAKE_MATCH_1}")
    if(in_commands OR in_other)
      set(in_commands OFF)
      set(in_other OFF)
    elseif(language MATCHES "^(sh|shell|bash)?$")
      set(in_commands ON)
    else()
      set(in_other ON)
    endif()
    continue()
  endif()
  if(NOT in_commands)
    continue()
  endif()

  string(REGEX REPLACE "[ \t]+#.*$" "" command "${line}")
  string(STRIP "${command}" command)
  if(command STREQUAL "")
    continue()
  endif()
  if(command MATCHES "^bash scripts/")
    list(APPEND skipped "${command}   (makes builds of its own)")
    continue()
  endif()
  if(command MATCHES "^cmake ")
    list(APPEND skipped "${command}   (configures, builds or installs a folder of its own)")
    continue()
  endif()
  if(command MATCHES "^(python3 bench/|build/release/bench/)")
    list(APPEND skipped "${command}   (a benchmark)")
    continue()
  endif()
  if(NOT command MATCHES "^(build/release/|ctest --test-dir build/release )")
    message(FATAL_ERROR "readme_commands: README.md shows a command this check neither runs nor "
                        "skips; classify it in cmake/checks/readme_commands.cmake:\n  ${command}")
  endif()

  # This check sees an empty selection in the output; a reader running the line sees only its
  # exit status, which CTest sets for an empty selection only when asked.
  if(command MATCHES "^ctest " AND NOT command MATCHES " --no-tests=error( |$)")
    message(FATAL_ERROR "readme_commands: README.md's `${command}` passes when it selects no "
                        "test; give it --no-tests=error")
  endif()

  string(REGEX REPLACE "(^|[ =])build/release(/| |$)" "\\1${BINARY_DIR}\\2" resolved "${command}")
  separate_arguments(arguments UNIX_COMMAND "${resolved}")
  message(STATUS "running ${command}")
  execute_process(COMMAND ${arguments} WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "readme_commands: `${command}` exited with ${result}:\n${output}")
  endif()
  # GoogleTest, CTest and the case runner each say so when a filter selected nothing.
  set(ran_nothing
      "(^|\n)\\[==========\\] Running 0 tests|No tests were found|(^|\n)running 0 tests|(^|\n)0 tests\n")
  if(output MATCHES "${ran_nothing}")
    message(FATAL_ERROR "readme_commands: `${command}` selected nothing:\n${output}")
  endif()
  math(EXPR commands_run "${commands_run} + 1")
endwhile()

if(commands_run EQUAL 0)
  message(FATAL_ERROR "readme_commands: found no command to run in README.md")
endif()
message(STATUS "ran ${commands_run} commands of README.md; skipped:")
foreach(command IN LISTS skipped)
  message(STATUS "  ${command}")
endforeach()
