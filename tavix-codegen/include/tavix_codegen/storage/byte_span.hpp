// A contiguous range of bytes inside one shard's storage: what the storage mapping hands to
// every mover of shard bytes (local copies, placement, kernel operands, exchange transfers).
#pragma once

#include <cstdint>

#include "tavix_platform/describe.hpp"

namespace tavix_codegen::storage {

struct ByteSpan {
  // Counted from the start of the shard's storage.
  std::uint32_t offset = 0;
  std::uint32_t bytes = 0;

  bool operator==(const ByteSpan&) const = default;
};
TAVIX_DESCRIBE(ByteSpan, offset, bytes)

} // namespace tavix_codegen::storage
