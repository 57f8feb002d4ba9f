// The low-level program: the product of tile lowering and the input of placement, kernel
// planning, the exchange stage and tile-program lowering. Which tensor pieces live on which
// tile (shards), how data moves between tiles (exchange phases), what each tile computes,
// copies and loops over, and every tile's ordered work. Records refer to each other only by
// their ids, positions in the program's vectors.
//
// Invariants (established by tile lowering, relied on by every later stage): every id names an
// entry of its vector and every shard's tile is below `tile_count`; every exchange phase
// appears in every tile's work, at top level or in the body of the repeat run containing it.
#pragma once

#include <cstdint>
#include <functional>
#include <ranges>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/graph/ids.hpp"
#include "tavix_codegen/low/exchange_phase.hpp"
#include "tavix_codegen/low/ids.hpp"
#include "tavix_codegen/low/kernel_run.hpp"
#include "tavix_codegen/low/local_copy.hpp"
#include "tavix_codegen/low/repeat_run.hpp"
#include "tavix_codegen/low/shard.hpp"
#include "tavix_codegen/low/tile_work.hpp"
#include "tavix_codegen/mid/value_id.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::low {

// A graph input and the canonical shards of the value it defines.
struct LowInput {
  std::string name;
  graph::GraphInputKind kind = graph::GraphInputKind::Host;
  mid::MidValueId value;
  std::vector<LowShardId> shards;

  bool operator==(const LowInput&) const = default;
};
TAVIX_DESCRIBE(LowInput, name, kind, value, shards)

// A mid-level value and its canonical shards, in logical-shard order.
struct LowValue {
  mid::MidValueId value;
  std::vector<LowShardId> shards;

  bool operator==(const LowValue&) const = default;
};
TAVIX_DESCRIBE(LowValue, value, shards)

// A work step with its record resolved; the references point into the program.
namespace tile_work_ref {
struct Exchange {
  ExchangePhaseId phase;
};
TAVIX_DESCRIBE(Exchange, phase)

struct LocalCopy {
  const low::LocalCopy& copy;
};
TAVIX_DESCRIBE(LocalCopy, copy)

struct Kernel {
  const KernelRun& run;
};
TAVIX_DESCRIBE(Kernel, run)

struct Repeat {
  const RepeatRun& run;
};
TAVIX_DESCRIBE(Repeat, run)

struct Checkpoint {
  graph::OperationId operation;
  std::uint8_t breakpoint = 0;
};
TAVIX_DESCRIBE(Checkpoint, operation, breakpoint)
} // namespace tile_work_ref

using TileWorkRef =
    std::variant<tile_work_ref::Exchange, tile_work_ref::LocalCopy, tile_work_ref::Kernel,
                 tile_work_ref::Repeat, tile_work_ref::Checkpoint>;

struct LowProgram {
  // The scheduled tile count, the configuration's.
  std::uint16_t tile_count = 0;
  std::vector<LowShard> shards;
  // In program order.
  std::vector<ExchangePhase> exchange_phases;
  // One per input of the mid-level program, in its order.
  std::vector<LowInput> inputs;
  // Exactly `tile_count` lists; list t is tile t's.
  std::vector<TileWorkList> tiles;
  std::vector<KernelRun> kernel_runs;
  std::vector<LocalCopy> local_copies;
  std::vector<RepeatRun> repeat_runs;
  // One for every mid value with canonical shards, in the mid program's value order.
  std::vector<LowValue> values;
  // One per output of the mid-level program, in its order.
  std::vector<LowValue> outputs;

  // The steps of `list` (a tile's list or a repeat body of this program) with their records
  // resolved, lazily and in order; walk a repeat by calling it again on the run's body.
  [[nodiscard]] auto work(const TileWorkList& list) const {
    return std::views::transform(list.work, [this](TileWork step) { return resolve(step); });
  }

  // One step resolved; an id outside its vector is a broken invariant.
  [[nodiscard]] TileWorkRef resolve(TileWork step) const;

  bool operator==(const LowProgram&) const = default;
};
TAVIX_DESCRIBE(LowProgram, tile_count, shards, exchange_phases, inputs, tiles, kernel_runs,
               local_copies, repeat_runs, values, outputs)

// Appends `Checkpoint` (operation, breakpoint) to every list, in order.
void append_checkpoint(std::span<TileWorkList> tiles, graph::OperationId operation,
                       std::uint8_t breakpoint);

} // namespace tavix_codegen::low
