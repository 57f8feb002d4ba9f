// Symbol addresses for emitting lowered tile programs without a linked runtime: what the tile
// cases and the tile tests that emit whole programs hand to the emitter.
#pragma once

#include "tavix_codegen/emit.hpp"

namespace tavix_codegen::kernel {
class KernelBuildPlan;
} // namespace tavix_codegen::kernel

namespace tavix_codegen::tile::tests {

// Every runtime routine generated code may call, then every symbol the plan retains, each at its
// own stand-in address: one every 64 bytes from 0x30000 on, below `tile::CODE_BASE`, where no
// code is emitted.
[[nodiscard]] SymbolTable stand_in_symbols(const kernel::KernelBuildPlan& plan);

} // namespace tavix_codegen::tile::tests
