// Scenario case of axis-tiling padding: the tiled axis is padded up to whole blocks, the other
// axes keep their extents, and an indivisible extent under `Reject` is refused.
#include <cstdint>
#include <variant>
#include <vector>

#include "mid/cases/mid_case_support.hpp"
#include "mid/cases/mid_cases.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/tiling.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/must.hpp"

namespace tavix_codegen::mid::tests {

TAVIX_CASE(randomized_axis_tiling_applies_or_rejects_padding) {
  tavix_platform::CaseRng rng(0x74696C65);
  for (std::uint32_t iteration = 0; iteration < 128; ++iteration) {
    const auto rank = rng.range_inclusive<std::uint16_t>(1, 6);
    // The axis indexes `extents` below, so it must stay below `rank`; a rank of 1 leaves axis 0 as
    // the only choice.
    const auto axis = rng.range<std::uint16_t>(0, rank);
    const std::uint32_t extent = dimension(rng);
    const auto block_size = rng.range_inclusive<std::uint32_t>(1, 32);
    const auto partitions = rng.range_inclusive<std::uint16_t>(1, 16);
    const auto replicas = rng.range_inclusive<std::uint16_t>(1, 4);
    // Each padding mode is drawn about half the time, so both the refusal branch and the padding
    // branch below are reached.
    const Padding padding = rng.fair_bool() ? Padding::Reject : Padding::Zero;

    std::vector<std::uint32_t> extents;
    for (std::uint16_t position = 0; position < rank; ++position)
      extents.push_back(dimension(rng));
    // The tiled axis takes the separately drawn `extent`, so the checks below can compare against
    // it without reading it back from `extents`.
    extents[axis] = extent;
    const graph::TensorShape shape(extents);

    // The product is at most 16 × 4 = 64, so the checked narrowing to 16 bits always succeeds for
    // the ranges drawn here.
    const std::uint16_t tile_count =
        tavix_platform::must_fit(tavix_platform::checked_cast<std::uint16_t>(
                                     tavix_platform::widening_mul(partitions, replicas)),
                                 "random case {}: tile count overflows", iteration);
    const Layout layout = Layout::row_major(TensorTiling{
        .tile_count = tile_count,
        .replicas = replicas,
        .axes = {AxisTiling::create(tensor_axis::FromStart{axis}, partitions, block_size, padding)},
    });
    const auto result = layout.padded_shape(shape);

    // Only `Reject` with a remainder must fail. For example, extent 10 with block 4 leaves 2, so
    // `padded_shape` must return an `IndivisibleAxis` error, and the shape checks are skipped.
    if (padding == Padding::Reject && extent % block_size != 0) {
      TAVIX_INVARIANT(!result &&
                          std::holds_alternative<layout_error::IndivisibleAxis>(result.error()),
                      "random case {}", iteration);
      continue;
    }
    TAVIX_INVARIANT(result.has_value(), "random case {}: {}", iteration,
                    result ? std::string() : to_string(result.error()));
    const std::vector<std::uint32_t>& padded = result->dimensions;
    TAVIX_INVARIANT_EQ(padded.size(), extents.size(), "random case {}", iteration);
    // The tiled axis rounds up to whole blocks. Extent 10 with block 4 gives div_ceil 3, so 12; a
    // divisible extent such as 12 stays 12 under either mode.
    TAVIX_INVARIANT_EQ(padded[axis], tavix_platform::div_ceil(extent, block_size) * block_size,
                       "random case {}", iteration);
    // Every axis other than the tiled one must come through with its drawn extent unchanged.
    for (std::uint16_t position = 0; position < rank; ++position)
      if (position != axis)
        TAVIX_INVARIANT_EQ(padded[position], extents[position], "random case {}", iteration);
  }
}

} // namespace tavix_codegen::mid::tests
