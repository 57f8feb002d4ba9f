// The tile-code emitter: turns one tile's program and its host phases into machine code and
// the exchange rows to place beside it. The last step of the generator's road.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "tavix_codegen/tile_program/tile_program.hpp"

namespace tavix_codegen {

// Runtime routines and kernels by exact name, with their tile addresses.
using SymbolTable = std::map<std::string, std::uint32_t>;

// Validates the program first, so an invalid program never produces code; the first error
// stops the emission and nothing is produced. Code that would end past `options.code_limit`, or
// cover one of the exchange rows it is loaded beside, is refused as `CodeMemory`, even where it
// runs past the range a loop's exit branch can reach.
[[nodiscard]] std::expected<GeneratedProgram, CodegenError> emit(const TileProgram& program,
                                                                 const SymbolTable& symbols,
                                                                 const HostProgram& host,
                                                                 const CodegenOptions& options);

} // namespace tavix_codegen
