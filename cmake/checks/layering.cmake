cmake_minimum_required(VERSION 3.25)
# Fails when a file of tavix-codegen includes a header of a unit further down the road.
# Run as: cmake -DSOURCE_DIR=<repository root> -P layering.cmake
#
# Ranks follow the pipeline; a file may include headers of its own rank or lower. The scenario
# cases, the case table, the cases' shared requirement and the tests drive whole roads and are not
# held to it. A unit placed between two ranks takes a fraction.
set(unit_ranks
  graph 0
  cost/footprint 0.5
  mid 1
  cost 2
  estimate 2
  mid/planning 3
  mid/lowering 4
  storage 5
  low 5
  low/lowering 5.5
  place 6
  memory 6
  exchange 7
  exchange/scheduling 8
  exchange/search 9
  exchange/diagnostics 10
  exchange/stage 10.25
  tile_program 10.5
  kernel 11
  tile 11
  root 12)

function(unit_of_path path out)
  # path is relative to tavix_codegen/ (headers) or src/ (sources).
  set(unit root)
  set(nested_units ${unit_ranks})
  list(FILTER nested_units INCLUDE REGEX "/")
  foreach(candidate ${nested_units})
    if(path MATCHES "^${candidate}/")
      set(${out} ${candidate} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  if(path MATCHES "^([a-z_0-9]+)/")
    set(unit ${CMAKE_MATCH_1})
  endif()
  set(${out} ${unit} PARENT_SCOPE)
endfunction()

function(rank_of unit out)
  list(FIND unit_ranks ${unit} index)
  if(index EQUAL -1)
    message(FATAL_ERROR "layering: unit '${unit}' has no rank; add it to the table")
  endif()
  math(EXPR index "${index} + 1")
  list(GET unit_ranks ${index} rank)
  set(${out} ${rank} PARENT_SCOPE)
endfunction()

set(codegen ${SOURCE_DIR}/tavix-codegen)
file(GLOB_RECURSE headers RELATIVE ${codegen}/include/tavix_codegen ${codegen}/include/tavix_codegen/*.hpp)
file(GLOB_RECURSE sources RELATIVE ${codegen}/src ${codegen}/src/*.cpp ${codegen}/src/*.hpp)

set(violations "")
foreach(kind header source)
  if(kind STREQUAL header)
    set(files ${headers})
    set(base ${codegen}/include/tavix_codegen)
  else()
    set(files ${sources})
    set(base ${codegen}/src)
  endif()
  foreach(file ${files})
    if(kind STREQUAL source AND (file MATCHES "(^|/)cases/" OR file MATCHES "^(main|case_table|case_requirement)\\."))
      continue()
    endif()
    set(relative ${file})
    if(kind STREQUAL source AND file MATCHES "^root/")
      string(REGEX REPLACE "^root/" "" relative ${file})
      set(relative "root-source/${relative}")
    endif()
    unit_of_path(${relative} unit)
    if(unit STREQUAL "root-source")
      set(unit root)
    endif()
    rank_of(${unit} rank)
    file(STRINGS ${base}/${file} lines REGEX "^#include \"tavix_codegen/")
    foreach(line ${lines})
      string(REGEX REPLACE "^#include \"tavix_codegen/([^\"]+)\".*" "\\1" included ${line})
      unit_of_path(${included} included_unit)
      rank_of(${included_unit} included_rank)
      if(included_rank GREATER rank)
        string(APPEND violations "  ${kind} ${file} (${unit}) includes ${included} (${included_unit})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "layering: includes against the unit order:\n${violations}")
endif()
message(STATUS "layering: every include follows the unit order")
