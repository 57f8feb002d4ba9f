cmake_minimum_required(VERSION 3.25)
# Fails when a function declared to return std::expected lacks [[nodiscard]]: libstdc++ 12 does
# not mark the type, so a dropped error would pass silently.
# Run as: cmake -DSOURCE_DIR=<repository root> -P nodiscard.cmake
#
# A textual check over the libraries, their tests and the benchmarks. It finds a return type
# `std::expected<...>` (or a `using` alias of it, from the same file or any header) followed by
# a name and `(`, and `auto name(...) -> std::expected<...>`; the attribute must open the
# declaration, before `static`, `inline`, `constexpr`, `virtual`, `friend` or `explicit`.
# Variables and lambdas are not declarations of a function and are left alone; a variable
# initialised with parentheses (`std::expected<T, E> value(std::in_place)`) reads as one, so such
# a variable takes braces.

set(roots tavix-platform tavix-exchange tavix-codegen bench)
set(files "")
foreach(root ${roots})
  file(GLOB_RECURSE found ${SOURCE_DIR}/${root}/*.hpp ${SOURCE_DIR}/${root}/*.cpp)
  list(APPEND files ${found})
endforeach()
list(SORT files)

set(ws " \t\r\n")
set(identifier "[A-Za-z_][A-Za-z_0-9]*")
# Template arguments nested up to four deep, within one statement.
set(arguments [=[<([^<>;{}]|<([^<>;{}]|<([^<>;{}]|<[^<>;{}]*>)*>)*>)*>]=])
# Parameters with parentheses nested up to three deep.
set(parameters [=[\(([^();{}]|\(([^();{}]|\([^();{}]*\))*\))*\)]=])
set(name "~?${identifier}(::~?${identifier})*")
set(alias_declaration "using[${ws}]+(${identifier})[${ws}]*=[${ws}]*[:]*std::expected<")
# Only a header's namespace-scope aliases (unindented) reach other files.
set(header_alias_declaration "\n(template <[^\n;{}]*> )?${alias_declaration}")
set(opening [=[\[\[[^]]*nodiscard[^]]*\]\]]=])
set(specifiers "((static|inline|constexpr|consteval|virtual|friend|explicit|extern)[${ws}]+)*")

function(aliases_of content pattern group out)
  string(REGEX MATCHALL "${pattern}" declarations "${content}")
  set(names "")
  foreach(declaration ${declarations})
    string(REGEX MATCH "${pattern}" declaration "${declaration}")
    list(APPEND names ${CMAKE_MATCH_${group}})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(strip_comments content out)
  string(REGEX REPLACE "//[^\n]*" "" content "${content}")
  string(REGEX REPLACE [=[/\*[^*]*\*/]=] "" content "${content}")
  set(${out} "${content}" PARENT_SCOPE)
endfunction()

# Appends to `violations` every match of `pattern` in `content` that is not preceded by the
# attribute. `name_group` is the group holding the declared name.
function(check_declarations file content pattern name_group)
  set(found "")
  set(rest "${content}")
  set(line 1)
  while(TRUE)
    string(REGEX MATCH "${pattern}" match "${rest}")
    if(match STREQUAL "")
      break()
    endif()
    set(declared "${CMAKE_MATCH_${name_group}}")
    string(FIND "${rest}" "${match}" at)
    string(SUBSTRING "${rest}" 0 ${at} before)
    string(LENGTH "${match}" length)
    math(EXPR after "${at} + ${length}")
    string(SUBSTRING "${rest}" ${after} -1 rest)
    string(REGEX MATCHALL "\n" newlines "${before}")
    list(LENGTH newlines count)
    math(EXPR line "${line} + ${count}")
    set(match_line ${line})
    string(REGEX MATCHALL "\n" newlines "${match}")
    list(LENGTH newlines count)
    math(EXPR line "${line} + ${count}")
    # A match inside a longer identifier (`GraphResult` for an alias `Result`) is no match.
    if(before MATCHES "[A-Za-z_0-9]$")
      continue()
    endif()
    string(LENGTH "${before}" before_length)
    if(before_length GREATER 400)
      math(EXPR start "${before_length} - 400")
      string(SUBSTRING "${before}" ${start} -1 before)
    endif()
    if(NOT before MATCHES "${opening}[${ws}]*${specifiers}$")
      string(APPEND found "  ${file}:${match_line}: ${declared}\n")
    endif()
  endwhile()
  set(violations "${violations}${found}" PARENT_SCOPE)
endfunction()

# Aliases declared in headers are seen by their includers.
set(header_aliases "")
foreach(file ${files})
  if(file MATCHES "\\.hpp$")
    file(READ ${file} content)
    strip_comments("${content}" content)
    aliases_of("${content}" "${header_alias_declaration}" 2 aliases)
    list(APPEND header_aliases ${aliases})
  endif()
endforeach()

set(violations "")
foreach(file ${files})
  file(READ ${file} content)
  strip_comments("${content}" content)
  aliases_of("${content}" "${alias_declaration}" 1 aliases)
  list(APPEND aliases ${header_aliases})
  list(REMOVE_DUPLICATES aliases)
  set(types "std::expected")
  foreach(alias ${aliases})
    string(APPEND types "|${alias}")
  endforeach()
  file(RELATIVE_PATH relative ${SOURCE_DIR} ${file})

  # `std::expected<...> name(` and `Alias<...> name(`.
  check_declarations(${relative} "${content}"
    "(${types})(${arguments})?[${ws}]+(${name})[${ws}]*\\(" 6)
  # `auto name(...) -> std::expected<...>`.
  check_declarations(${relative} "${content}"
    "auto[${ws}]+(${name})[${ws}]*${parameters}[^;{}()=]*->[${ws}]*[:]*(${types})[^A-Za-z_0-9]" 1)
endforeach()

if(violations)
  message(FATAL_ERROR
    "nodiscard: functions returning std::expected without [[nodiscard]] (or variables of it "
    "initialised with parentheses, which take braces):\n${violations}")
endif()
message(STATUS "nodiscard: every function returning std::expected is [[nodiscard]]")
