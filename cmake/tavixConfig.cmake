# The installed package. tavix::options, tavix::platform and tavix::exchange need {fmt} and
# oneTBB only. tavix::platform_solver and tavix::codegen (which uses it) need protobuf, Gecode
# and CBC as well: ask for them with COMPONENTS codegen to fail here when those are missing;
# without components they are loaded when their dependencies are found.
include(CMakeFindDependencyMacro)
find_dependency(fmt)
find_dependency(TBB)
find_dependency(Threads)
include(${CMAKE_CURRENT_LIST_DIR}/tavixTargets.cmake)

set(tavix_solver_requested FALSE)
foreach(component ${tavix_FIND_COMPONENTS})
  if(component STREQUAL "codegen")
    set(tavix_solver_requested TRUE)
  elseif(NOT component STREQUAL "exchange")
    set(tavix_FOUND FALSE)
    set(tavix_NOT_FOUND_MESSAGE "unknown component '${component}' (known: exchange, codegen)")
    return()
  endif()
endforeach()

# FindGecode and FindCbc are installed beside this file.
set(tavix_saved_module_path ${CMAKE_MODULE_PATH})
list(PREPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})
set(tavix_solver_missing "")
foreach(dependency Protobuf Gecode Cbc)
  if(NOT ${dependency}_FOUND)
    find_package(${dependency} QUIET)
  endif()
  if(NOT ${dependency}_FOUND)
    list(APPEND tavix_solver_missing ${dependency})
  endif()
endforeach()
set(CMAKE_MODULE_PATH ${tavix_saved_module_path})

if(tavix_solver_missing)
  list(JOIN tavix_solver_missing ", " tavix_solver_missing)
  if(tavix_solver_requested)
    set(tavix_FOUND FALSE)
    set(tavix_NOT_FOUND_MESSAGE
      "the codegen component (tavix::codegen, tavix::platform_solver) needs ${tavix_solver_missing}, not found")
    return()
  endif()
  if(NOT tavix_FIND_QUIETLY)
    message(STATUS "tavix: tavix::codegen and tavix::platform_solver left out: "
      "${tavix_solver_missing} not found")
  endif()
else()
  include(${CMAKE_CURRENT_LIST_DIR}/tavixSolverTargets.cmake)
  set(tavix_codegen_FOUND TRUE)
endif()
set(tavix_exchange_FOUND TRUE)
