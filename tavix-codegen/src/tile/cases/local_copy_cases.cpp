// Scenario case of the local-copy routines over a thousand contiguous copy sizes: the 64-bit
// routine, which shares its words among six workers, is only called when every worker has work.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"
#include "tile/cases/tile_cases.hpp"
#include "tile/local_copy.hpp"

namespace tavix_codegen::tile::tests {

TAVIX_CASE(randomized_local_copy_calls_never_launch_zero_work_workers) {
  tavix_platform::CaseRng rng(0x636F7079); // "copy"
  std::uint32_t wide_copies = 0;
  for (std::uint32_t iteration = 0; iteration < 1000; ++iteration) {
    const auto words = rng.range_inclusive<std::uint32_t>(1, 4096);
    const std::uint32_t bytes = 4 * words;
    const low::LocalCopy copy{.source = low::LowShardId::from_index(0),
                              .source_offset = 0,
                              .destination = low::LowShardId::from_index(1),
                              .destination_offset = 0,
                              .bytes = bytes,
                              .pattern = low::local_copy_pattern::Contiguous{}};
    const std::optional<LocalCopyCall> call = local_copy_call(copy);
    TAVIX_INVARIANT(call.has_value(), "case {}: no routine copies {} bytes", iteration, bytes);

    if (call->symbol == COPY_U64_SYMBOL) {
      TAVIX_INVARIANT_EQ(call->arguments.size(), std::size_t{2}, "case {}: {} bytes", iteration,
                         bytes);
      const std::uint32_t per_worker = call->arguments[0];
      const std::uint32_t remainder = call->arguments[1];
      TAVIX_INVARIANT(per_worker != 0, "case {}: {} bytes leave the workers without words",
                      iteration, bytes);
      TAVIX_INVARIANT_EQ((per_worker * 6 + remainder) * 8, bytes, "case {}", iteration);
      TAVIX_INVARIANT(remainder < 6, "case {}: {} bytes leave {} words over", iteration, bytes,
                      remainder);
      ++wide_copies;
      continue;
    }
    TAVIX_INVARIANT_EQ(call->symbol, std::string{COPY_U32_SYMBOL}, "case {}: {} bytes", iteration,
                       bytes);
    TAVIX_INVARIANT_EQ(call->arguments, std::vector<std::uint32_t>{words}, "case {}: {} bytes",
                       iteration, bytes);
  }
  // About half of the sizes are multiples of 8 from 48 on; none would mean the wide routine is
  // never chosen.
  TAVIX_INVARIANT(wide_copies > 0, "no copy took the 64-bit routine");
}

} // namespace tavix_codegen::tile::tests
