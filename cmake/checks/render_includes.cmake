cmake_minimum_required(VERSION 3.25)
# Fails when a public header includes render.hpp but renders nothing itself: record headers
# state their descriptions with describe.hpp, which keeps {fmt} and the rendering templates out
# of every file that includes them; the code that renders includes render.hpp.
# Run as: cmake -DSOURCE_DIR=<repository root> -P render_includes.cmake
#
# A textual check over the libraries' include folders. A header renders when its code (comments
# and include lines aside) calls `render` or `render_to`, names `FmtRendered`, or uses {fmt},
# which may format a described value through render.hpp's formatter.

set(roots tavix-platform tavix-exchange tavix-codegen)
set(files "")
foreach(root ${roots})
  file(GLOB_RECURSE found ${SOURCE_DIR}/${root}/include/*.hpp)
  list(APPEND files ${found})
endforeach()
list(SORT files)

set(render_include "#include[ \t]+\"tavix_platform/render\\.hpp\"")
set(renders "(^|[^A-Za-z_0-9])(render|render_to)[ \t\r\n]*[(<]|FmtRendered|fmt::")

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
  string(REGEX REPLACE "//[^\n]*" "" code "${content}")
  string(REGEX REPLACE [=[/\*[^*]*\*/]=] "" code "${code}")
  string(REGEX REPLACE "#include[^\n]*" "" code "${code}")
  if(NOT code MATCHES "${renders}")
    string(APPEND violations "  ${relative}\n")
  endif()
endforeach()

if(violations)
  message(FATAL_ERROR
    "render_includes: public headers that include tavix_platform/render.hpp but render nothing "
    "(include tavix_platform/describe.hpp instead):\n${violations}")
endif()
message(STATUS "render_includes: every public header that includes render.hpp renders")
