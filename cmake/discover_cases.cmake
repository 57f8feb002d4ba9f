# Writes one CTest entry per scenario case, named after the case, so that `ctest -j` spreads the
# cases over the cores and a failure names its case. Runs after each link of the case executable.
# Run as: cmake -DCASES=<case executable> -DOUTPUT=<file to write> -P discover_cases.cmake
execute_process(COMMAND ${CASES} --list
  RESULT_VARIABLE result OUTPUT_VARIABLE listing ERROR_VARIABLE listing)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "listing the scenario cases failed:\n${listing}")
endif()

string(REGEX MATCHALL "[^\n]+: test\n" lines "${listing}")
set(entries "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE ": test\n$" "" name "${line}")
  string(APPEND entries "add_test([=[case:${name}]=] [=[${CASES}]=] --exact [=[${name}]=])\n")
endforeach()
if(entries STREQUAL "")
  message(FATAL_ERROR "the case executable listed no cases:\n${listing}")
endif()
file(WRITE ${OUTPUT} "${entries}")
