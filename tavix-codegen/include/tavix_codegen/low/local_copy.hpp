// Local copies: byte copies between two shards of one tile, contiguous or as equally strided
// rows. Offsets are bytes into each shard's storage.
#pragma once

#include <cstdint>
#include <variant>

#include "tavix_codegen/low/ids.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::low {

namespace local_copy_pattern {
// `bytes` consecutive bytes on both sides.
struct Contiguous {
  bool operator==(const Contiguous&) const = default;
};
TAVIX_DESCRIBE(Contiguous)

// Row i of `row_bytes` bytes goes from source offset + i x source_stride to destination
// offset + i x destination_stride; the copy's bytes are rows x row_bytes.
struct Strided {
  std::uint32_t rows = 0;
  std::uint32_t row_bytes = 0;
  std::uint32_t source_stride = 0;
  std::uint32_t destination_stride = 0;
  bool operator==(const Strided&) const = default;
};
TAVIX_DESCRIBE(Strided, rows, row_bytes, source_stride, destination_stride)
} // namespace local_copy_pattern

using LocalCopyPattern = std::variant<local_copy_pattern::Contiguous, local_copy_pattern::Strided>;

struct LocalCopy {
  LowShardId source;
  std::uint32_t source_offset = 0;
  LowShardId destination;
  std::uint32_t destination_offset = 0;
  std::uint32_t bytes = 0;
  LocalCopyPattern pattern;

  bool operator==(const LocalCopy&) const = default;
};
TAVIX_DESCRIBE(LocalCopy, source, source_offset, destination, destination_offset, bytes, pattern)

} // namespace tavix_codegen::low
