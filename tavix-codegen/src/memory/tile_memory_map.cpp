// The tile memory map: reservations split one free range, allocations search the free list
// first fit and end in one reservation, so every check runs before the map changes.
#include "tavix_codegen/memory/tile_memory_map.hpp"

#include <algorithm>
#include <bit>
#include <optional>

#include "tavix_platform/arithmetic.hpp"

namespace tavix_codegen::memory {

namespace {

// Builds the Invalid error that reserve, allocate and align_up return for malformed requests or
// arithmetic overflow.
std::unexpected<MemoryLayoutError> invalid(std::string_view name) {
  return std::unexpected<MemoryLayoutError>(memory_layout_error::Invalid{std::string(name)});
}

} // namespace

// A new map has one free range covering the whole tile window and no allocations.
TileMemoryMap TileMemoryMap::create() {
  return TileMemoryMap{.free = {AddressRange{TILE_MEMORY_MAP_START, TILE_MEMORY_MAP_END}},
                       .allocations = {}};
}

[[nodiscard]] std::expected<MemoryAllocation, MemoryLayoutError>
TileMemoryMap::reserve(std::string_view name, AddressRange range) {
  // A range whose start is not below its end is rejected as Invalid.
  if (range.start >= range.end)
    return invalid(name);
  // The range must lie inside a single free range. If it crosses a gap or runs into an existing
  // allocation, no holder is found and the result is Overlap.
  const auto holder = std::ranges::find_if(free, [&](const AddressRange& candidate) {
    return candidate.start <= range.start && range.end <= candidate.end;
  });
  if (holder == free.end())
    return std::unexpected(memory_layout_error::Overlap{std::string(name), range.start, range.end});

  // The holder is copied before erase, because erasing invalidates the iterator. For example,
  // reserving [0x50000, 0x58000) from [0x40000, 0x60000) leaves two free ranges, [0x40000,
  // 0x50000) and [0x58000, 0x60000).
  const AddressRange taken = *holder;
  free.erase(holder);
  if (taken.start < range.start)
    free.push_back(AddressRange{taken.start, range.start});
  if (range.end < taken.end)
    free.push_back(AddressRange{range.end, taken.end});
  // Re-sorting keeps the free list in AddressRange order, which is the order allocate's first-fit
  // scan visits.
  std::ranges::sort(free);
  // Both the payload and the reserved span are recorded as the whole range. allocate then narrows
  // the payload.
  allocations.push_back(MemoryAllocation{std::string(name), range, range});
  return allocations.back();
}

[[nodiscard]] std::expected<MemoryAllocation, MemoryLayoutError>
TileMemoryMap::allocate(const MemoryRequest& request) {
  // All request checks run before the scan. Zero bytes, a zero or non-power-of-two alignment or
  // end alignment, and empty bounds are all Invalid.
  if (request.bytes == 0 || !std::has_single_bit(request.alignment) ||
      !std::has_single_bit(request.end_alignment) || request.bounds.start >= request.bounds.end)
    return invalid(request.name);

  std::optional<AddressRange> payload;
  std::uint32_t reserved_end = 0;
  // First fit over the sorted free list. Take a free range starting at 0x1004 with alignment
  // 0x100, 0x40 bytes, an 8-byte guard and end alignment 0x10. The start is 0x1100, the payload
  // ends at 0x1140, the guard ends at 0x1148, and the rounded end is 0x1150.
  for (const AddressRange& range : free) {
    const auto start =
        align_up(std::max(range.start, request.bounds.start), request.alignment, request.name);
    // Overflow while aligning aborts the whole request as Invalid. Overflow while adding the bytes
    // or the guard only skips to the next free range.
    if (!start)
      return std::unexpected(start.error());
    const auto payload_end = tavix_platform::checked_add(*start, request.bytes);
    if (!payload_end)
      continue;
    const auto guarded_end = tavix_platform::checked_add(*payload_end, request.guard_after);
    if (!guarded_end)
      continue;
    const auto rounded_end = align_up(*guarded_end, request.end_alignment, request.name);
    if (!rounded_end)
      return std::unexpected(rounded_end.error());
    // The rounded end must fit both this free range and the request bounds.
    if (std::min(range.end, request.bounds.end) < *rounded_end)
      continue;
    payload = AddressRange{*start, *payload_end};
    reserved_end = *rounded_end;
    break;
  }
  // If no free range fits, the result is OutOfMemory, carrying the name and the requested size.
  if (!payload)
    return std::unexpected(memory_layout_error::OutOfMemory{request.name, request.bytes});

  // The whole padded span from the payload start to the rounded end is reserved, so the guard and
  // end padding cannot be handed out later. Any error from reserve is passed on.
  const auto reserved = reserve(request.name, AddressRange{payload->start, reserved_end});
  if (!reserved)
    return std::unexpected(reserved.error());
  // Only the payload is narrowed; the reserved field keeps the padded span, and the caller
  // receives a copy.
  allocations.back().range = *payload;
  return allocations.back();
}

// Callers must pass a power-of-two alignment. Adding alignment minus one and masking off the low
// bits rounds up: 0x1004 with 0x100 gives 0x1103 & ~0xFF = 0x1100. If the sum would pass 2^32, the
// result is Invalid.
[[nodiscard]] std::expected<std::uint32_t, MemoryLayoutError>
align_up(std::uint32_t value, std::uint32_t alignment, std::string_view name) {
  const auto sum = tavix_platform::checked_add(value, alignment - 1);
  if (!sum)
    return invalid(name);
  return *sum & ~(alignment - 1);
}

} // namespace tavix_codegen::memory
