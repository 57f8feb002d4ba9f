cmake_minimum_required(VERSION 3.25)
# Installs the build into a temporary prefix and builds the two consumer projects of
# cmake/consumer/ against it, as an outside project would: one builds and runs the README's
# example program on tavix::codegen (taken from the README, so that the README cannot drift) and
# checks that it emits tile programs, the other uses tavix::exchange alone with protobuf
# unavailable. Neither sets a C++ standard. Also checks that the installed libraries hold no
# scenario case and no `main`.
# Run as: cmake -DSOURCE_DIR=<repository root> -DBINARY_DIR=<build directory>
#   -DGENERATOR=<generator> -DCXX_COMPILER=<compiler> -DNM=<nm> -DSANITIZE=<ON|OFF> -P consumer.cmake

set(work ${BINARY_DIR}/consumer-check)
set(prefix ${work}/prefix)
file(REMOVE_RECURSE ${work})

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "consumer: ${what} failed:\n${output}")
  endif()
  set(run_output "${output}" PARENT_SCOPE)
endfunction()

# The README's example: the first C++ block of its section on taking the road.
file(READ ${SOURCE_DIR}/README.md readme)
set(example_section "## Taking the road on your own graph")
string(FIND "${readme}" "${example_section}\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "consumer: README.md has no section \"${example_section}\"")
endif()
string(SUBSTRING "${readme}" ${at} -1 readme)
string(FIND "${readme}" "\n```cpp\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "consumer: README.md's \"${example_section}\" has no ```cpp block")
endif()
math(EXPR at "${at} + 8")
string(SUBSTRING "${readme}" ${at} -1 readme)
string(FIND "${readme}" "\n```\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "consumer: README.md's example program is not closed")
endif()
math(EXPR at "${at} + 1")
string(SUBSTRING "${readme}" 0 ${at} example)
file(WRITE ${work}/example/main.cpp "${example}")

run("installing the build" ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${prefix})

file(GLOB_RECURSE libraries ${prefix}/*.a ${prefix}/*.so)
if(NOT libraries)
  message(FATAL_ERROR "consumer: no library was installed under ${prefix}")
endif()
foreach(library ${libraries})
  run("nm of ${library}" ${NM} -C --defined-only ${library})
  # Case functions live in the units' `tests` namespaces; the case table and main beside them.
  string(REGEX MATCHALL
    "[^\n]* [TtWw] ([^\n]*::tests::[^\n]*|([^\n]*::)?main(\\([^\n]*\\))?|[^\n]*case_table[^\n]*)\n"
    stray "${run_output}")
  list(JOIN stray "" stray)
  if(stray)
    message(FATAL_ERROR "consumer: ${library} holds case code or main:\n${stray}")
  endif()
endforeach()

set(link_options "")
if(SANITIZE)
  # The sanitized libraries need the runtimes, which a consumer of such a build links itself.
  set(link_options -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined)
endif()

foreach(consumer codegen exchange)
  set(options "")
  if(consumer STREQUAL codegen)
    set(options -DEXAMPLE_SOURCE=${work}/example/main.cpp)
  endif()
  if(consumer STREQUAL exchange)
    set(options -DCMAKE_DISABLE_FIND_PACKAGE_Protobuf=ON)
  endif()
  run("configuring the ${consumer} consumer"
    ${CMAKE_COMMAND} -S ${SOURCE_DIR}/cmake/consumer/${consumer} -B ${work}/${consumer}
    -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix}
    ${options} ${link_options})
  run("building the ${consumer} consumer" ${CMAKE_COMMAND} --build ${work}/${consumer})
  run("running the ${consumer} consumer" ${work}/${consumer}/${consumer}_consumer)
  message(STATUS "consumer: ${consumer} consumer built and ran: ${run_output}")
  # The example prints each tile's emitted program; one of no code would not count.
  if(consumer STREQUAL codegen AND NOT run_output MATCHES "tile 0: [1-9][0-9]* bytes of machine code")
    message(FATAL_ERROR "consumer: the README's example emitted no tile program")
  endif()
endforeach()

file(REMOVE_RECURSE ${work})
