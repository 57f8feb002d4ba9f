// The exchange program of a tile that takes no part in a phase: the return word alone, so
// calling its row returns at once.
#pragma once

#include <cstdint>
#include <vector>

namespace tavix_codegen::exchange {

[[nodiscard]] std::vector<std::uint32_t> inactive_exchange_program();

} // namespace tavix_codegen::exchange
