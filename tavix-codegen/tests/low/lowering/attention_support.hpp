// Fixtures of the attention tests: a head split left deferred over a row-major source, as the
// fused-output deferral leaves it, and a compact picture of a tile's work list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lowering_support.hpp"

namespace tavix_codegen::low::testing {

// The refusal the attention lowerings give a plan they cannot follow.
inline const LowLoweringError INVALID = low_lowering_error::InvalidOperatorPlan{};

// A head split [heads, rows, width] of the source [1, rows, heads x width], never materialized.
struct DeferredSplit {
  mid::MidValueId source;
  mid::MidValueId split;
  std::uint32_t heads = 0;
};

// The source's rows are split over `source_tiles` tiles; the split's own layout only gives its
// canonical shards, whose shapes the lowering reads.
inline DeferredSplit deferred_split(ProgramBuilder& program, std::uint32_t heads,
                                    std::uint32_t rows, std::uint32_t width,
                                    std::uint16_t source_tiles, mid::Layout split_layout) {
  const mid::MidValueId source =
      program.value({1, rows, heads * width}, F16, sharded(1, source_tiles));
  const mid::MidValueId split = program.value({heads, rows, width}, F16, std::move(split_layout));
  return DeferredSplit{.source = source, .split = split, .heads = heads};
}

// Records the split as a deferred value read from the source's canonical shards.
inline void defer(LoweringState& state, const DeferredSplit& split) {
  const std::vector<LowShardId>& sources = state.canonical[split.source.index()];
  state.deferred_values.insert_or_assign(
      split.split,
      DeferredValue{.shards = sources,
                    .transform = mid::deferred_transform::SplitLastAxisIntoLeading{split.heads}});
  for (const LowShardId piece : state.canonical[split.split.index()])
    state.shards[piece.index()].definition = shard_definition::Unmaterialized{};
}

// One letter per step: X an exchange, C a local copy, K a kernel run.
inline std::string work_letters(const TileWorkList& list) {
  std::string letters;
  for (const TileWork& step : list.work) {
    switch (step.kind()) {
    case TileWork::Kind::Exchange:
      letters += 'X';
      break;
    case TileWork::Kind::LocalCopy:
      letters += 'C';
      break;
    case TileWork::Kind::Kernel:
      letters += 'K';
      break;
    default:
      letters += '?';
    }
  }
  return letters;
}

} // namespace tavix_codegen::low::testing
