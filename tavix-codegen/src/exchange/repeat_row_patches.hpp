// The per-iteration patches of a tile's exchange program: one program serves every iteration of
// a repeat when the words that carry an iterated argument's source address are rewritten for
// each iteration. Inside the exchange unit: the stage entry and its tests use it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "tavix_codegen/exchange/lowering_error.hpp"
#include "tavix_codegen/exchange/physical_phase.hpp"
#include "tavix_codegen/low/ids.hpp"

namespace tavix_codegen::low {
struct LowProgram;
} // namespace tavix_codegen::low

namespace tavix_codegen::place {
struct Placement;
} // namespace tavix_codegen::place

namespace tavix_codegen::exchange {

// Every iterated repeat argument and the input shard each iteration binds to it, in order.
using RepeatInputs = std::map<low::LowShardId, std::vector<low::LowShardId>>;

// `IncompatibleRepeatRows` when two bindings give one argument different input lists.
[[nodiscard]] std::expected<RepeatInputs, ExchangeLoweringError>
collect_repeat_inputs(const low::LowProgram& program);

// The patches of one tile's program, in ascending word-offset order. `sends` holds the (source
// shard, byte offset) of each message the tile sends, in program order. `IncompatibleRepeatRows`
// when the program's messages and the sends differ in number, or when the program as it stands
// is not the first iteration's; `UnplacedShard`, `Overflow`, `Exchange` as the addresses demand.
[[nodiscard]] std::expected<std::vector<ExchangeRowPatch>, ExchangeLoweringError>
repeat_row_patches(const RepeatInputs& repeat_inputs, const place::Placement& placement,
                   std::span<const std::uint32_t> program,
                   std::span<const std::pair<low::LowShardId, std::uint32_t>> sends);

} // namespace tavix_codegen::exchange
