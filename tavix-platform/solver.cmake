# The constraint-solver messages with their solve on Gecode, and the mixed-integer modeller on
# CBC: a target of its own, so that only the code that uses a solver links these libraries.
find_package(Protobuf REQUIRED)

set(solver_proto ${CMAKE_CURRENT_SOURCE_DIR}/src/solver/cp_model.proto)
set(solver_generated_root ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(solver_generated_dir ${solver_generated_root}/tavix_platform/solver)
set(solver_generated_sources ${solver_generated_dir}/cp_model.pb.cc ${solver_generated_dir}/cp_model.pb.h)
add_custom_command(
  OUTPUT ${solver_generated_sources}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${solver_generated_dir}
  COMMAND protobuf::protoc --proto_path=${CMAKE_CURRENT_SOURCE_DIR}/src/solver
          --cpp_out=${solver_generated_dir} ${solver_proto}
  DEPENDS ${solver_proto} protobuf::protoc
  COMMENT "Generating the constraint-model messages"
  VERBATIM)
# Generated code is not ours to keep warning-free.
set_source_files_properties(${solver_generated_dir}/cp_model.pb.cc PROPERTIES COMPILE_OPTIONS -w)

# Imported targets from the project's own find modules (cmake/), which the installed package
# ships and uses too.
find_package(Gecode REQUIRED)
find_package(Cbc REQUIRED)

file(GLOB solver_sources CONFIGURE_DEPENDS src/solver/*.cpp)
add_library(tavix_platform_solver STATIC ${solver_sources} ${solver_generated_sources})
add_library(tavix::platform_solver ALIAS tavix_platform_solver)
# Installed under the same name as the alias.
set_target_properties(tavix_platform_solver PROPERTIES EXPORT_NAME platform_solver)
target_include_directories(tavix_platform_solver SYSTEM PUBLIC
  $<BUILD_INTERFACE:${solver_generated_root}>)
target_link_libraries(tavix_platform_solver
  PUBLIC tavix_platform protobuf::libprotobuf tavix_options
  PRIVATE Gecode::Gecode Cbc::Cbc Threads::Threads)
tavix_unity_sources(tavix_platform_solver LIBRARY)
install(TARGETS tavix_platform_solver EXPORT tavixSolverTargets)
install(FILES ${solver_generated_dir}/cp_model.pb.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tavix_platform/solver)

if(TAVIX_BUILD_TESTS)
  file(GLOB solver_tests CONFIGURE_DEPENDS tests/solver/*.cpp)
  if(solver_tests)
    tavix_add_gtest(tavix_platform_solver_tests ${solver_tests} LIBS tavix_platform_solver UNITY)
  endif()
endif()
