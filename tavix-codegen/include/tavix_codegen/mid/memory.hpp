// The memory side of a Tavix21 tile: memory classes, per-class byte counts, per-tile peaks and
// the rule that decides whether peaks fit one tile. All arithmetic saturates.
#pragma once

#include <cstdint>

#include "tavix_platform/describe.hpp"

namespace tavix_codegen::mid {

// The addresses of a tile's data memory, which placement, the exchange stage, tile-program
// lowering and the memory map all take from here: standard data lies from the data base up to the
// interleaved base, the interleaved region from there to the end of tile memory.
inline constexpr std::uint32_t TAVIX21_DATA_BASE = 0x586E0;
inline constexpr std::uint32_t TAVIX21_INTERLEAVED_MEMORY_BASE = 0x80000;
inline constexpr std::uint32_t TAVIX21_INTERLEAVED_REGION_LIMIT = 0xE8000;

inline constexpr std::uint64_t TAVIX21_STANDARD_REGION_BYTES =
    TAVIX21_INTERLEAVED_MEMORY_BASE - TAVIX21_DATA_BASE;
// Interleaved use grows and is counted in whole banks.
inline constexpr std::uint32_t TAVIX21_INTERLEAVED_BANK_BYTES = 0x8000;
inline constexpr std::uint64_t TAVIX21_INTERLEAVED_BYTES =
    TAVIX21_INTERLEAVED_REGION_LIMIT - TAVIX21_INTERLEAVED_MEMORY_BASE;
static_assert(TAVIX21_INTERLEAVED_BYTES % TAVIX21_INTERLEAVED_BANK_BYTES == 0,
              "the interleaved region is whole banks");
inline constexpr std::uint64_t TAVIX21_TILE_DATA_BYTES =
    TAVIX21_STANDARD_REGION_BYTES + TAVIX21_INTERLEAVED_BYTES;

enum class MemoryClass : std::uint8_t { Tavix21Standard, Tavix21Interleaved };
TAVIX_DESCRIBE_ENUM(MemoryClass, Tavix21Standard, Tavix21Interleaved)

// The memory elements of each class. A value that needs elements of its own is given whole ones,
// and a send and a receive on one tile must not touch one element at the same time.
inline constexpr std::uint32_t STANDARD_MEMORY_ELEMENT_BYTES = 0x4000;
inline constexpr std::uint32_t INTERLEAVED_MEMORY_ELEMENT_BYTES = 0x8000;

[[nodiscard]] constexpr std::uint32_t memory_element_bytes(MemoryClass memory_class) {
  return memory_class == MemoryClass::Tavix21Interleaved ? INTERLEAVED_MEMORY_ELEMENT_BYTES
                                                         : STANDARD_MEMORY_ELEMENT_BYTES;
}

// Bytes per tile, per class.
struct MemoryUsage {
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;

  [[nodiscard]] std::uint64_t total() const;
  void add_class(MemoryClass memory_class, std::uint64_t bytes);
  [[nodiscard]] MemoryUsage saturating_add(const MemoryUsage& other) const;
  // The test the hardware cost model applies to an operator's peak: no reservation, no budget.
  [[nodiscard]] bool fits_tavix21() const;

  bool operator==(const MemoryUsage&) const = default;
};
TAVIX_DESCRIBE(MemoryUsage, standard, interleaved)

// The per-tile peaks of a program or of a part of one.
struct MemoryPeaks {
  std::uint64_t standard = 0;
  std::uint64_t interleaved = 0;
  // The largest total of any one observed usage, which can be below standard + interleaved.
  std::uint64_t total = 0;
  // Exchange-row bytes held in standard memory; `observe` never touches them.
  std::uint64_t exchange_rows = 0;
  std::uint64_t maximum_standard_allocation = 0;
  // By how much the largest allocation exceeds the largest contiguous standard space, as last
  // computed by `observe` (without reservation or exchange rows).
  std::uint64_t standard_contiguous_overflow = 0;

  // Folds one moment into the peaks.
  void observe(const MemoryUsage& usage, std::uint64_t largest_standard_allocation);
  // The interleaved peak in whole banks: interleaved use grows from 0x80000 bank by bank.
  [[nodiscard]] std::uint64_t aligned_interleaved_bytes() const;
  [[nodiscard]] std::uint64_t
  standard_contiguous_overflow_with_reservation(std::uint64_t reserved_standard_bytes) const;
  // The rule a beam branch must meet.
  [[nodiscard]] bool fits_tavix21_with_budget(std::uint64_t reserved_standard_bytes,
                                              std::uint64_t tile_memory_budget_bytes) const;
  // The tensor memory without the exchange rows.
  [[nodiscard]] MemoryUsage conservative_tensor_usage() const;

  bool operator==(const MemoryPeaks&) const = default;
};
TAVIX_DESCRIBE(MemoryPeaks, standard, interleaved, total, exchange_rows,
               maximum_standard_allocation, standard_contiguous_overflow)

// The memory of one mid-level operation.
struct MemoryEstimate {
  MemoryUsage live;
  MemoryUsage temporary;
  MemoryUsage peak;
  std::uint64_t exchange_row_bytes = 0;
  std::uint64_t maximum_standard_temporary_allocation = 0;

  bool operator==(const MemoryEstimate&) const = default;
};
TAVIX_DESCRIBE(MemoryEstimate, live, temporary, peak, exchange_row_bytes,
               maximum_standard_temporary_allocation)

} // namespace tavix_codegen::mid
