// The exchange an operator plan needs: its phases and the busiest tile's transfer chunks.
// It belongs with the mid-level vocabulary and includes nothing of the cost model, so that the
// plans can carry it without `mid` and `cost` including each other.
#pragma once

#include <cstdint>

#include "tavix_platform/describe.hpp"

namespace tavix_codegen::cost {

// The default is an operator without exchange.
struct ExchangeFootprint {
  std::uint64_t phases = 0;
  // The largest number of transfer chunks that one tile takes part in.
  std::uint64_t maximum_transfer_chunks_per_tile = 0;

  // The bytes of per-tile exchange program rows the footprint needs: 4 x (phases + 42 x chunks),
  // every step saturating.
  [[nodiscard]] std::uint64_t estimated_row_bytes() const;

  bool operator==(const ExchangeFootprint&) const = default;
};
TAVIX_DESCRIBE(ExchangeFootprint, phases, maximum_transfer_chunks_per_tile)

} // namespace tavix_codegen::cost
