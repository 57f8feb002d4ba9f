// The failure of memory placement. It has no sentence of its own: logs and texts show the
// variant's name and fields.
#pragma once

#include <cstdint>
#include <variant>

#include "tavix_codegen/mid/memory.hpp"
#include "tavix_codegen/storage/storage_error.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::place {

namespace placement_error {
// A shard's storage size cannot be computed.
struct Storage {
  storage::StorageError error;
  bool operator==(const Storage&) const = default;
};
TAVIX_DESCRIBE(Storage, error)

// An alias or repeat binding names a shard id that does not exist.
struct InvalidAlias {
  std::uint32_t shard = 0;
  bool operator==(const InvalidAlias&) const = default;
};
TAVIX_DESCRIBE(InvalidAlias, shard)

// Two shards that must share storage lie on different tiles or in different memory classes.
struct IncompatibleAlias {
  bool operator==(const IncompatibleAlias&) const = default;
};
TAVIX_DESCRIBE(IncompatibleAlias)

// Two iterated shards of one tile belong to the same alias group.
struct IteratedOverlap {
  bool operator==(const IteratedOverlap&) const = default;
};
TAVIX_DESCRIBE(IteratedOverlap)

// An iterated binding without inputs, or a member larger than its group's stride.
struct IteratedStride {
  bool operator==(const IteratedStride&) const = default;
};
TAVIX_DESCRIBE(IteratedStride)

// No free range holds a request of the tile's arena of that class.
struct OutOfMemory {
  std::uint16_t tile = 0;
  // `class` is a keyword; the rendering still names the field "class".
  mid::MemoryClass class_ = mid::MemoryClass::Tavix21Standard;
  std::uint32_t bytes = 0;
  bool operator==(const OutOfMemory&) const = default;
};
[[maybe_unused]] inline auto tavix_describe(const OutOfMemory& error) {
  return tavix_platform::describe_record("OutOfMemory", "tile, class, bytes",
                                         tavix_platform::DescriptionStyle::Named, error.tile,
                                         error.class_, error.bytes);
}

// A size, offset, address or index does not fit its width.
struct Overflow {
  bool operator==(const Overflow&) const = default;
};
TAVIX_DESCRIBE(Overflow)
} // namespace placement_error

using PlacementError =
    std::variant<placement_error::Storage, placement_error::InvalidAlias,
                 placement_error::IncompatibleAlias, placement_error::IteratedOverlap,
                 placement_error::IteratedStride, placement_error::OutOfMemory,
                 placement_error::Overflow>;

} // namespace tavix_codegen::place
