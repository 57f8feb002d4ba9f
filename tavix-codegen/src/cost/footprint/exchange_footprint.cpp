// Exchange-row bytes of an exchange footprint, the figure the memory estimates and the
// candidate retention charge for a plan's exchange programs.
#include "tavix_codegen/cost/footprint/exchange_footprint.hpp"

#include "tavix_exchange/constants.hpp"
#include "tavix_platform/arithmetic.hpp"

namespace tavix_codegen::cost {

namespace {
// One logical chunk is encoded as 6 chunks of 7 words each.
constexpr std::uint64_t WORDS_PER_TRANSFER_CHUNK = 7;
constexpr std::uint64_t ENCODED_CHUNKS_PER_LOGICAL_CHUNK = 6;
} // namespace

std::uint64_t ExchangeFootprint::estimated_row_bytes() const {
  using tavix_platform::saturating_add;
  using tavix_platform::saturating_mul;
  const std::uint64_t chunk_words =
      saturating_mul(saturating_mul(maximum_transfer_chunks_per_tile, WORDS_PER_TRANSFER_CHUNK),
                     ENCODED_CHUNKS_PER_LOGICAL_CHUNK);
  return saturating_mul(saturating_add(phases, chunk_words),
                        std::uint64_t{tavix_exchange::WORD_BYTES});
}

} // namespace tavix_codegen::cost
