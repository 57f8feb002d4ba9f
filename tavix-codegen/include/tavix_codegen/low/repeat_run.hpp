// Repeat runs: a counted loop on one tile with the shards that carry values into, through and
// out of its body, and the body's own work list.
#pragma once

#include <cstdint>
#include <vector>

#include "tavix_codegen/low/ids.hpp"
#include "tavix_codegen/low/provenance.hpp"
#include "tavix_codegen/low/tile_work.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::low {

// The argument shards lie on the repeat's tile; the others are the value's shards with the
// argument's extents, on that tile where one exists.
struct RepeatCarried {
  // Holds the value before the loop.
  LowShardId initial;
  // Holds it during an iteration.
  LowShardId argument;
  // Holds the next value at the end of an iteration.
  LowShardId yielded;
  // Holds the final value after the loop.
  LowShardId result;

  bool operator==(const RepeatCarried&) const = default;
};
TAVIX_DESCRIBE(RepeatCarried, initial, argument, yielded, result)

struct RepeatInvariant {
  LowShardId input;
  LowShardId argument;

  bool operator==(const RepeatInvariant&) const = default;
};
TAVIX_DESCRIBE(RepeatInvariant, input, argument)

struct RepeatIterated {
  // The blocks the iterations read, in iteration order.
  std::vector<LowShardId> inputs;
  LowShardId argument;
  // The distance between consecutive blocks.
  std::uint32_t stride_bytes = 0;
  // What the body demands of the argument's storage; at least 8.
  std::uint32_t alignment = 0;

  bool operator==(const RepeatIterated&) const = default;
};
TAVIX_DESCRIBE(RepeatIterated, inputs, argument, stride_bytes, alignment)

struct RepeatRun {
  WorkProvenance provenance;
  std::uint32_t count = 0;
  std::vector<RepeatCarried> carried;
  std::vector<RepeatInvariant> invariants;
  std::vector<RepeatIterated> iterated;
  // One iteration's work on the run's tile; its steps are ids of the same program.
  TileWorkList body;

  bool operator==(const RepeatRun&) const = default;
};
TAVIX_DESCRIBE(RepeatRun, provenance, count, carried, invariants, iterated, body)

} // namespace tavix_codegen::low
