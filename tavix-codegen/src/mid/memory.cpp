// The per-tile memory rule of a Tavix21 tile. Interleaved use grows from the interleaved base in
// whole banks and leaves the banks above it to standard allocations, so a standard allocation
// fits below that base or in the free top of the interleaved region.
#include "tavix_codegen/mid/memory.hpp"

#include <algorithm>

#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::mid {

using tavix_platform::saturating_mul;
using tavix_platform::saturating_sub;

namespace {

std::uint64_t round_up_to_banks(std::uint64_t bytes) {
  constexpr std::uint64_t bank = TAVIX21_INTERLEAVED_BANK_BYTES;
  return saturating_mul(tavix_platform::div_ceil(bytes, bank), bank);
}

// The free top of the interleaved region above the bank-rounded interleaved use.
std::uint64_t upper_standard_bytes(std::uint64_t interleaved_bytes) {
  return saturating_sub(TAVIX21_INTERLEAVED_BYTES, round_up_to_banks(interleaved_bytes));
}

} // namespace

std::uint64_t MemoryUsage::total() const {
  return tavix_platform::saturating_add(standard, interleaved);
}

void MemoryUsage::add_class(MemoryClass memory_class, std::uint64_t bytes) {
  switch (memory_class) {
  case MemoryClass::Tavix21Standard:
    standard = tavix_platform::saturating_add(standard, bytes);
    return;
  case MemoryClass::Tavix21Interleaved:
    interleaved = tavix_platform::saturating_add(interleaved, bytes);
    return;
  }
  TAVIX_UNREACHABLE("unknown memory class {}", static_cast<int>(memory_class));
}

MemoryUsage MemoryUsage::saturating_add(const MemoryUsage& other) const {
  return MemoryUsage{.standard = tavix_platform::saturating_add(standard, other.standard),
                     .interleaved = tavix_platform::saturating_add(interleaved, other.interleaved)};
}

bool MemoryUsage::fits_tavix21() const {
  return interleaved <= TAVIX21_INTERLEAVED_BYTES && total() <= TAVIX21_TILE_DATA_BYTES;
}

void MemoryPeaks::observe(const MemoryUsage& usage, std::uint64_t largest_standard_allocation) {
  standard = std::max(standard, usage.standard);
  interleaved = std::max(interleaved, usage.interleaved);
  total = std::max(total, usage.total());
  maximum_standard_allocation = std::max(maximum_standard_allocation, largest_standard_allocation);
  const std::uint64_t contiguous_capacity =
      std::max(TAVIX21_STANDARD_REGION_BYTES, upper_standard_bytes(interleaved));
  standard_contiguous_overflow = saturating_sub(maximum_standard_allocation, contiguous_capacity);
}

std::uint64_t MemoryPeaks::aligned_interleaved_bytes() const {
  return round_up_to_banks(interleaved);
}

std::uint64_t MemoryPeaks::standard_contiguous_overflow_with_reservation(
    std::uint64_t reserved_standard_bytes) const {
  const std::uint64_t lower_standard =
      saturating_sub(TAVIX21_STANDARD_REGION_BYTES,
                     tavix_platform::saturating_add(reserved_standard_bytes, exchange_rows));
  return saturating_sub(maximum_standard_allocation,
                        std::max(lower_standard, upper_standard_bytes(interleaved)));
}

bool MemoryPeaks::fits_tavix21_with_budget(std::uint64_t reserved_standard_bytes,
                                           std::uint64_t tile_memory_budget_bytes) const {
  // One interleaved byte takes a whole bank of the budget.
  const std::uint64_t partitioned_bytes = tavix_platform::saturating_add(
      tavix_platform::saturating_add(standard, aligned_interleaved_bytes()),
      reserved_standard_bytes);
  return interleaved <= TAVIX21_INTERLEAVED_BYTES &&
         partitioned_bytes <= std::min(tile_memory_budget_bytes, TAVIX21_TILE_DATA_BYTES) &&
         standard_contiguous_overflow_with_reservation(reserved_standard_bytes) == 0;
}

MemoryUsage MemoryPeaks::conservative_tensor_usage() const {
  return MemoryUsage{.standard = saturating_sub(standard, exchange_rows),
                     .interleaved = interleaved};
}

} // namespace tavix_codegen::mid
