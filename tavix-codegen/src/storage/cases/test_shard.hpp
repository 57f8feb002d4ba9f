// The single-tile F16 shard that the storage cases and tests map: shard 0 on tile 0, one
// extent [0, dimension) per axis without padding, a canonical shard of mid value 0.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tavix_codegen/low/shard.hpp"
#include "tavix_codegen/mid/layout.hpp"

namespace tavix_codegen::storage::tests {

[[nodiscard]] low::LowShard shard(const mid::Layout& layout,
                                  std::span<const std::uint32_t> dimensions);

// The view of the whole shard.
[[nodiscard]] low::ShardView full_view(const low::LowShard& shard);

// Physical end - start per extent.
[[nodiscard]] std::vector<std::uint32_t> widths(std::span<const low::ShardExtent> extents);

} // namespace tavix_codegen::storage::tests
