# Finds COIN-OR CBC with the LP solver beneath it and provides Cbc::Cbc. Used by the build and
# by the installed package.
include(FindPackageHandleStandardArgs)

find_path(Cbc_INCLUDE_DIR CbcModel.hpp PATH_SUFFIXES coin coin-or)
set(Cbc_LIBRARIES "")
set(cbc_library_variables "")
foreach(component Cbc OsiClp Clp Osi CoinUtils)
  find_library(Cbc_${component}_LIBRARY NAMES ${component})
  list(APPEND Cbc_LIBRARIES ${Cbc_${component}_LIBRARY})
  list(APPEND cbc_library_variables Cbc_${component}_LIBRARY)
endforeach()
find_package_handle_standard_args(Cbc REQUIRED_VARS Cbc_INCLUDE_DIR ${cbc_library_variables})

if(Cbc_FOUND AND NOT TARGET Cbc::Cbc)
  add_library(Cbc::Cbc INTERFACE IMPORTED)
  set_target_properties(Cbc::Cbc PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${Cbc_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES "${Cbc_LIBRARIES}")
endif()
mark_as_advanced(Cbc_INCLUDE_DIR ${cbc_library_variables})
