// The copy routines of local copies and the addresses of their endpoints. `tavix_stack_copy_u64`
// shares the 8-byte words among six workers, so it is chosen only from six words on: below that
// some worker would be launched without work.
#include "tile/local_copy.hpp"

#include <type_traits>

#include "tavix_codegen/kernel/materialization.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::tile {

namespace {

// The number of workers the u64 routine divides its 8-byte words among; its two arguments are the
// whole words per worker and the words left over.
constexpr std::uint32_t COPY_U64_WORKERS = 6;

// Accepts a strided pattern only with at least two rows, a row length that is a nonzero multiple
// of 8 and rows times row length equal to the copy's size, with an overflowing product rejected
// too. The row length goes out in 8-byte words, and both strides go out unchanged. Example: 3 rows
// of 16 bytes for a 48-byte copy give arguments {2, 3, source stride, destination stride}.
[[nodiscard]] std::optional<LocalCopyCall>
strided_call(std::uint32_t bytes, const low::local_copy_pattern::Strided& strided) {
  const auto covered = tavix_platform::checked_mul(strided.rows, strided.row_bytes);
  if (strided.rows < 2 || strided.row_bytes == 0 || strided.row_bytes % 8 != 0 || !covered ||
      *covered != bytes)
    return std::nullopt;
  return LocalCopyCall{.symbol = COPY_STRIDED_U64_SYMBOL,
                       .arguments = {strided.row_bytes / 8, strided.rows, strided.source_stride,
                                     strided.destination_stride}};
}

// Picks the widest element that divides the size. Examples: 56 bytes are 7 words, so u64 gets {1,
// 1}; 40 bytes are only 5 words, under six, so u32 gets {10}; 6 bytes go to u16 with {3}. Zero
// bytes and odd sizes fit no routine.
[[nodiscard]] std::optional<LocalCopyCall> contiguous_call(std::uint32_t bytes) {
  if (bytes >= 8 * COPY_U64_WORKERS && bytes % 8 == 0) {
    const std::uint32_t words = bytes / 8;
    return LocalCopyCall{.symbol = COPY_U64_SYMBOL,
                         .arguments = {words / COPY_U64_WORKERS, words % COPY_U64_WORKERS}};
  }
  if (bytes != 0 && bytes % 4 == 0)
    return LocalCopyCall{.symbol = COPY_U32_SYMBOL, .arguments = {bytes / 4}};
  if (bytes != 0 && bytes % 2 == 0)
    return LocalCopyCall{.symbol = COPY_U16_SYMBOL, .arguments = {bytes / 2}};
  return std::nullopt;
}

// `offset` bytes into `shard`: through its override when it has one, else from its placement.
[[nodiscard]] std::optional<TileAddress>
endpoint_address(const place::Placement& placement,
                 const std::map<low::LowShardId, TileAddress>& overrides, low::LowShardId shard,
                 std::uint32_t offset) {
  // An override is used even when the shard also has a placement; a failed offset addition leaves
  // the endpoint without an address.
  if (const auto override = overrides.find(shard); override != overrides.end()) {
    auto shifted = kernel::add_address_offset(override->second, offset);
    if (!shifted)
      return std::nullopt;
    return *shifted;
  }
  const auto placed = placement.shard_addresses.find(shard);
  if (placed == placement.shard_addresses.end())
    return std::nullopt;
  // An address past u32 is reported as no address rather than wrapped.
  const auto address = tavix_platform::checked_add(placed->second, offset);
  if (!address)
    return std::nullopt;
  return AbsoluteAddress{*address};
}

} // namespace

// A strided pattern that strided_call rejects is not retried as a contiguous copy, so it yields no
// call; every other pattern is judged on its byte count alone.
std::optional<LocalCopyCall> local_copy_call(const low::LocalCopy& copy) {
  return std::visit(
      [&](const auto& pattern) -> std::optional<LocalCopyCall> {
        if constexpr (std::is_same_v<std::decay_t<decltype(pattern)>,
                                     low::local_copy_pattern::Strided>)
          return strided_call(copy.bytes, pattern);
        else
          return contiguous_call(copy.bytes);
      },
      copy.pattern);
}

[[nodiscard]] std::expected<LocalCopyAddresses, TileLoweringError>
placed_local_copy(const low::LowProgram& program, const place::Placement& placement,
                  const low::LocalCopy& copy,
                  const std::map<low::LowShardId, TileAddress>& overrides) {
  TAVIX_INVARIANT(copy.source.index() < program.shards.size(),
                  "local copy from shard {} outside the program's {} shards", copy.source.index(),
                  program.shards.size());
  // The error is attributed to the source shard's tile, even when it is the destination endpoint
  // that fails to resolve.
  const std::uint16_t tile = program.shards[copy.source.index()].tile;
  auto source = endpoint_address(placement, overrides, copy.source, copy.source_offset);
  auto destination =
      endpoint_address(placement, overrides, copy.destination, copy.destination_offset);
  // Both endpoints are resolved before either failure is reported, and either failure gives the
  // same InvalidLocalCopy.
  if (!source || !destination)
    return std::unexpected(invalid_local_copy(tile, copy));
  return LocalCopyAddresses{.source = std::move(*source), .destination = std::move(*destination)};
}

// Carries both shards, both offsets and the size, so the error names the whole copy.
tile_lowering_error::InvalidLocalCopy invalid_local_copy(std::uint16_t tile,
                                                         const low::LocalCopy& copy) {
  return tile_lowering_error::InvalidLocalCopy{.tile = tile,
                                               .source_shard = copy.source,
                                               .source_offset = copy.source_offset,
                                               .destination_shard = copy.destination,
                                               .destination_offset = copy.destination_offset,
                                               .bytes = copy.bytes};
}

} // namespace tavix_codegen::tile
