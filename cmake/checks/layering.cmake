cmake_minimum_required(VERSION 3.25)
# Fails when a file of tavix-codegen includes a header of a unit further down the road, or when
# the unit order of docs/conventions.md differs from the table below.
# Run as: cmake -DSOURCE_DIR=<repository root> -P layering.cmake
#
# Ranks follow the pipeline; a file may include headers of its own rank or lower. The scenario
# cases, the case table, the cases' shared requirement and the tests drive whole roads and are not
# held to it. A unit placed between two ranks takes a fraction. The table lists the units by rank.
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

# The table as the document lists it: one line per rank, first to last, `N. `unit`, `unit``.
set(expected_order "")
set(level "")
set(level_rank "")
set(position 0)
set(unit "")
foreach(item ${unit_ranks} end)
  if(unit STREQUAL "" AND NOT item STREQUAL "end")
    set(unit ${item})
    continue()
  endif()
  if(NOT level_rank STREQUAL "" AND (item STREQUAL "end" OR NOT item EQUAL level_rank))
    if(NOT item STREQUAL "end" AND item LESS level_rank)
      message(FATAL_ERROR "layering: unit '${unit}' (rank ${item}) is listed after rank ${level_rank}")
    endif()
    math(EXPR position "${position} + 1")
    string(APPEND expected_order "${position}. ${level}\n")
    set(level "")
  endif()
  if(item STREQUAL "end")
    break()
  endif()
  if(level STREQUAL "")
    set(level "`${unit}`")
  else()
    string(APPEND level ", `${unit}`")
  endif()
  set(level_rank ${item})
  set(unit "")
endforeach()

# The document's list sits between two markers; a line may go on with `: ` and a description.
set(document ${SOURCE_DIR}/docs/conventions.md)
file(READ ${document} text)
set(begin_marker "<!-- unit order: begin -->")
set(end_marker "<!-- unit order: end -->")
string(FIND "${text}" "${begin_marker}\n" begin)
string(FIND "${text}" "${end_marker}" end)
if(begin EQUAL -1 OR end LESS begin)
  message(FATAL_ERROR "layering: docs/conventions.md has no block between `${begin_marker}` "
    "and `${end_marker}`")
endif()
string(LENGTH "${begin_marker}\n" length)
math(EXPR begin "${begin} + ${length}")
math(EXPR length "${end} - ${begin}")
string(SUBSTRING "${text}" ${begin} ${length} block)
string(REGEX REPLACE "\n$" "" block "${block}")
string(REPLACE ";" "," block "${block}")
string(REPLACE "\n" ";" lines "${block}")
set(documented_order "")
foreach(line ${lines})
  string(REGEX REPLACE ": .*" "" line "${line}")
  string(APPEND documented_order "${line}\n")
endforeach()
if(NOT documented_order STREQUAL expected_order)
  string(REGEX REPLACE "([^\n]+)" "  \\1" shown "${expected_order}")
  message(FATAL_ERROR "layering: the unit order of docs/conventions.md differs from the table of "
    "cmake/checks/layering.cmake, whose list reads (a line may go on with `: description`):\n"
    "${shown}")
endif()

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
