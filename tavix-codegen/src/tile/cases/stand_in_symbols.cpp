// Stand-in symbol addresses for emitting lowered tile programs.
#include "tile/cases/stand_in_symbols.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "tavix_codegen/kernel/build_plan.hpp"

namespace tavix_codegen::tile::tests {

namespace {

// Every routine generated code may call besides the kernels.
constexpr std::string_view RUNTIME_ROUTINES[] = {
    "tavix_stack_static_complete",
    "tavix_stack_static_worker_barrier",
    "tavix_stack_static_copy_u16",
    "tavix_stack_static_copy_u32",
    "tavix_stack_copy_u64",
    "tavix_stack_copy_strided_u64",
    "tavix_stack_static_sample_cycle",
    "tavix_stack_static_patch_word",
    "tavix_stack_static_patch_row",
    "tavix_stack_static_host_run",
    "tavix_stack_static_repeat_call",
};

} // namespace

SymbolTable stand_in_symbols(const kernel::KernelBuildPlan& plan) {
  SymbolTable symbols;
  std::uint32_t address = 0x41000;
  for (const std::string_view routine : RUNTIME_ROUTINES) {
    symbols.emplace(std::string(routine), address);
    address += 0x40;
  }
  for (const std::string_view retained : plan.retained_symbols()) {
    if (symbols.emplace(std::string(retained), address).second)
      address += 0x40;
  }
  return symbols;
}

} // namespace tavix_codegen::tile::tests
