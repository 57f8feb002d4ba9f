// Shards, the pieces of tensors that tiles hold, and views, the rectangles of one shard that
// transfers, copies and kernels name. These records are all the storage mapping reads of the
// low-level program, so they include nothing of it.
#pragma once

#include <compare>
#include <cstdint>
#include <variant>
#include <vector>

#include "tavix_codegen/low/ids.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_codegen/mid/value_id.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::low {

// The range a shard or view covers on one tensor axis, in elements; start <= logical_end <=
// physical_end, and the elements from logical to physical end are padding. The field order is
// the ordering, which fixes the transfer order of every exchange phase.
struct ShardExtent {
  // 0 is the first axis; the extent at position i of a list has axis i.
  std::uint16_t axis = 0;
  std::uint32_t start = 0;
  std::uint32_t logical_end = 0;
  std::uint32_t physical_end = 0;

  auto operator<=>(const ShardExtent&) const = default;
};
TAVIX_DESCRIBE(ShardExtent, axis, start, logical_end, physical_end)

// A rectangle of one shard, one extent per axis of the shard, each inside the shard's extent.
// Ordered by shard, then by the extent lists (a prefix first): transfer maps key on it.
struct ShardView {
  LowShardId shard;
  std::vector<ShardExtent> extents;

  auto operator<=>(const ShardView&) const = default;
};
TAVIX_DESCRIBE(ShardView, shard, extents)

// Where a shard's contents come from.
namespace shard_definition {
// A canonical shard of a mid-level value.
struct Value {
  mid::MidValueId value;
  auto operator<=>(const Value&) const = default;
};
TAVIX_DESCRIBE(Value, value)

// Receives data in an exchange phase.
struct ExchangeStaging {
  auto operator<=>(const ExchangeStaging&) const = default;
};
TAVIX_DESCRIBE(ExchangeStaging)

// A copy, on the same tile, of the named shard.
struct LocalCopy {
  LowShardId source;
  auto operator<=>(const LocalCopy&) const = default;
};
TAVIX_DESCRIBE(LocalCopy, source)

// Written by kernels or local copies of the lowering.
struct Staging {
  auto operator<=>(const Staging&) const = default;
};
TAVIX_DESCRIBE(Staging)

// Shares the storage of the named shard.
struct Alias {
  LowShardId target;
  auto operator<=>(const Alias&) const = default;
};
TAVIX_DESCRIBE(Alias, target)

// Shares the storage of the named shard and is written through it.
struct WritableAlias {
  LowShardId target;
  auto operator<=>(const WritableAlias&) const = default;
};
TAVIX_DESCRIBE(WritableAlias, target)

// A deferred value's canonical shard; it is never written.
struct Unmaterialized {
  auto operator<=>(const Unmaterialized&) const = default;
};
TAVIX_DESCRIBE(Unmaterialized)
} // namespace shard_definition

// The alias kinds own no storage: following their targets leads to the shard that does.
using ShardDefinition =
    std::variant<shard_definition::Value, shard_definition::ExchangeStaging,
                 shard_definition::LocalCopy, shard_definition::Staging, shard_definition::Alias,
                 shard_definition::WritableAlias, shard_definition::Unmaterialized>;

// One tensor piece on one tile.
struct LowShard {
  // The shard's position in the program's shard list.
  LowShardId id;
  std::uint16_t tile = 0;
  // The whole tensor's type, which the extents refer to; the shard's own size follows from
  // its extents.
  mid::TensorType tensor_type;
  // One per axis, in axis order.
  std::vector<ShardExtent> extents;
  ShardDefinition definition;

  bool operator==(const LowShard&) const = default;
};
TAVIX_DESCRIBE(LowShard, id, tile, tensor_type, extents, definition)

} // namespace tavix_codegen::low
