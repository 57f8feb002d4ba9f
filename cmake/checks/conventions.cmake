cmake_minimum_required(VERSION 3.25)
# Fails when the tree breaks one of the textual rules of docs/conventions.md:
# - a `using namespace` at namespace scope in a file that compiles in batches (or in a header),
#   where it leaks into the next file of the batch (or into every includer);
# - an invariant thrown with a hand-written "assertion failed" text instead of TAVIX_INVARIANT,
#   whose message shows the C++ condition that was checked.
# Run as: cmake -DSOURCE_DIR=<repository root> -P conventions.cmake
#
# A directive at namespace scope is an unindented one: clang-format indents every function body.
# The sources a CMakeLists.txt of the libraries compiles alone (`SKIP_UNITY_BUILD_INCLUSION`) may
# hold one, and so may a test file for its unit's test support (`testing`, `test_support`): every
# file of that program shares the support, and a file's own declaration of a name hides the
# support's, where a using-declaration of it would clash in the batch.

set(batched_roots tavix-platform tavix-exchange tavix-codegen)
set(roots ${batched_roots} bench fuzz)

# Files that compile alone, as `set_source_files_properties(files... PROPERTIES
# SKIP_UNITY_BUILD_INCLUSION ON)` names them relative to their CMakeLists.txt.
set(alone "")
foreach(root ${batched_roots})
  file(GLOB_RECURSE listings ${SOURCE_DIR}/${root}/CMakeLists.txt ${SOURCE_DIR}/${root}/*.cmake)
  foreach(listing ${listings})
    get_filename_component(directory ${listing} DIRECTORY)
    file(READ ${listing} content)
    string(REGEX MATCHALL
      "set_source_files_properties\\(([^()]*)PROPERTIES[ \t\r\n]+SKIP_UNITY_BUILD_INCLUSION[ \t\r\n]+ON"
      calls "${content}")
    foreach(call ${calls})
      string(REGEX REPLACE "^set_source_files_properties\\(([^()]*)PROPERTIES.*" "\\1" names "${call}")
      string(REGEX REPLACE "[ \t\r\n]+" ";" names "${names}")
      foreach(name ${names})
        if(NOT name STREQUAL "")
          list(APPEND alone ${directory}/${name})
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

set(files "")
foreach(root ${roots})
  file(GLOB_RECURSE found ${SOURCE_DIR}/${root}/*.hpp ${SOURCE_DIR}/${root}/*.cpp)
  list(APPEND files ${found})
endforeach()
list(SORT files)

set(directives "")
set(assertions "")
foreach(file ${files})
  file(RELATIVE_PATH relative ${SOURCE_DIR} ${file})
  file(STRINGS ${file} lines REGEX "^using namespace ")
  set(batched FALSE)
  if(relative MATCHES "^(tavix-platform|tavix-exchange|tavix-codegen)/")
    set(batched TRUE)
  endif()
  if(relative MATCHES "/tests/")
    list(FILTER lines EXCLUDE REGEX "^using namespace (testing|test_support);")
  endif()
  if(lines AND (file MATCHES "\\.hpp$" OR (batched AND NOT file IN_LIST alone)))
    foreach(line ${lines})
      string(APPEND directives "  ${relative}: ${line}\n")
    endforeach()
  endif()
  file(STRINGS ${file} lines REGEX "assertion failed")
  foreach(line ${lines})
    string(STRIP "${line}" line)
    string(APPEND assertions "  ${relative}: ${line}\n")
  endforeach()
endforeach()

set(failures "")
if(directives)
  string(APPEND failures "a `using namespace` at namespace scope of a batched source or a header "
    "(keep it in a function, or name what the file uses with using-declarations):\n${directives}")
endif()
if(assertions)
  string(APPEND failures "hand-written assertion texts (use TAVIX_INVARIANT):\n${assertions}")
endif()
if(failures)
  message(FATAL_ERROR "conventions: ${failures}")
endif()
message(STATUS "conventions: no namespace-scope `using namespace` in batched sources or headers, "
  "no hand-written assertion texts")
