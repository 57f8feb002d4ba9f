cmake_minimum_required(VERSION 3.25)
# Fails when a public header includes render.hpp but renders nothing itself: record headers
# state their descriptions with describe.hpp, which keeps {fmt} and the rendering templates out
# of every file that includes them; the code that renders includes render.hpp. Fails too when a
# file of a library (public header or source, scenario cases aside) calls `render` or `render_to`
# without including render.hpp itself: the libraries' precompiled header holds render.hpp, so
# such a file compiles there and nowhere else.
# Run as: cmake -DSOURCE_DIR=<repository root> -P render_includes.cmake
#
# A textual check over the libraries' include and source folders. A header renders when its code
# (comments and include lines aside) calls `render` or `render_to`, names `FmtRendered`, or uses
# {fmt}, which may format a described value through render.hpp's formatter.

set(roots tavix-platform tavix-exchange tavix-codegen)
set(files "")
foreach(root ${roots})
  file(GLOB_RECURSE found ${SOURCE_DIR}/${root}/include/*.hpp)
  list(APPEND files ${found})
endforeach()
list(SORT files)

set(render_include "#include[ \t]+\"tavix_platform/render\\.hpp\"")
set(renders "(^|[^A-Za-z_0-9])(render|render_to)[ \t\r\n]*[(<]|FmtRendered|fmt::")

function(code_of file out)
  file(READ ${file} content)
  string(REGEX REPLACE "//[^\n]*" "" code "${content}")
  string(REGEX REPLACE [=[/\*[^*]*\*/]=] "" code "${code}")
  string(REGEX REPLACE "#include[^\n]*" "" code "${code}")
  set(${out} "${code}" PARENT_SCOPE)
endfunction()

set(violations "")
foreach(file ${files})
  file(RELATIVE_PATH relative ${SOURCE_DIR} ${file})
  if(relative STREQUAL "tavix-platform/include/tavix_platform/render.hpp")
    continue()
  endif()
  file(READ ${file} content)
  if(NOT content MATCHES "${render_include}")
    continue()
  endif()
  code_of(${file} code)
  if(NOT code MATCHES "${renders}")
    string(APPEND violations "  ${relative}\n")
  endif()
endforeach()

# A call of the free functions, not of a member of that name.
set(render_call "(^|[^A-Za-z_0-9.>])(render|render_to)[ \t\r\n]*[(<]|FmtRendered")
set(library_files ${files})
foreach(root ${roots})
  file(GLOB_RECURSE found ${SOURCE_DIR}/${root}/src/*.hpp ${SOURCE_DIR}/${root}/src/*.cpp)
  list(FILTER found EXCLUDE REGEX "/cases/")
  list(APPEND library_files ${found})
endforeach()
list(SORT library_files)
set(missing "")
foreach(file ${library_files})
  file(RELATIVE_PATH relative ${SOURCE_DIR} ${file})
  if(relative MATCHES "^tavix-platform/(include/tavix_platform|src)/render\\.")
    continue()
  endif()
  file(READ ${file} content)
  if(content MATCHES "${render_include}")
    continue()
  endif()
  code_of(${file} code)
  if(code MATCHES "${render_call}")
    string(APPEND missing "  ${relative}\n")
  endif()
endforeach()

if(violations)
  message(FATAL_ERROR
    "render_includes: public headers that include tavix_platform/render.hpp but render nothing "
    "(include tavix_platform/describe.hpp instead):\n${violations}")
endif()
if(missing)
  message(FATAL_ERROR
    "render_includes: library files that render without including tavix_platform/render.hpp:\n"
    "${missing}")
endif()
message(STATUS "render_includes: every public header that includes render.hpp renders, and every "
  "library file that renders includes it")
