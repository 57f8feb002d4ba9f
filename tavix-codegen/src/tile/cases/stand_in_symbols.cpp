// Stand-in symbol addresses for emitting lowered tile programs.
#include "tile/cases/stand_in_symbols.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "tavix_codegen/kernel/build_plan.hpp"
#include "tavix_codegen/tile_program/tile_program.hpp"

namespace tavix_codegen::tile::tests {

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
