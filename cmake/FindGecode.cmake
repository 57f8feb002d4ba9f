# Finds Gecode (Debian's libgecode-dev ships no CMake package) and provides Gecode::Gecode with
# the libraries the constraint solve uses. Used by the build and by the installed package.
include(FindPackageHandleStandardArgs)

find_path(Gecode_INCLUDE_DIR gecode/search.hh)
set(Gecode_LIBRARIES "")
set(gecode_library_variables "")
foreach(component int search minimodel kernel support)
  find_library(Gecode_${component}_LIBRARY NAMES gecode${component})
  list(APPEND Gecode_LIBRARIES ${Gecode_${component}_LIBRARY})
  list(APPEND gecode_library_variables Gecode_${component}_LIBRARY)
endforeach()
find_package_handle_standard_args(Gecode REQUIRED_VARS Gecode_INCLUDE_DIR ${gecode_library_variables})

if(Gecode_FOUND AND NOT TARGET Gecode::Gecode)
  add_library(Gecode::Gecode INTERFACE IMPORTED)
  set_target_properties(Gecode::Gecode PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${Gecode_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES "${Gecode_LIBRARIES}")
endif()
mark_as_advanced(Gecode_INCLUDE_DIR ${gecode_library_variables})
