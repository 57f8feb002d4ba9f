// Stand-in symbol addresses for emitting lowered tile programs.
#include "tile/cases/stand_in_symbols.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "tavix_codegen/kernel/build_plan.hpp"
#include "tavix_codegen/tile/tile_program_lowering.hpp"
#include "tavix_codegen/tile_program/tile_program.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::tile::tests {

namespace {

// Room for 1024 symbols below the code.
constexpr std::uint32_t STAND_IN_BASE = 0x30000;

} // namespace

// Runtime routines take addresses first, 0x40 apart, and retained symbols follow. With three
// routines, the first new retained symbol lands at 0x300C0.
SymbolTable stand_in_symbols(const kernel::KernelBuildPlan& plan) {
  SymbolTable symbols;
  std::uint32_t address = STAND_IN_BASE;
  for (const std::string_view routine : RUNTIME_ROUTINES) {
    symbols.emplace(std::string(routine), address);
    address += 0x40;
  }
  for (const std::string_view retained : plan.retained_symbols()) {
    // emplace reports false for a name already present, such as a retained symbol that is also a
    // runtime routine. That name keeps its first address and uses no new slot.
    if (symbols.emplace(std::string(retained), address).second)
      address += 0x40;
  }
  // address is the one past the last slot, so the check passes when the last symbol's 0x40 bytes
  // end at or below CODE_BASE.
  TAVIX_INVARIANT(address <= CODE_BASE, "{} stand-in symbols reach into the code at {:#x}",
                  symbols.size(), CODE_BASE);
  return symbols;
}

} // namespace tavix_codegen::tile::tests
