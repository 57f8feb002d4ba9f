// Scenario case of the Tavix21 pointwise prices on random row-sharded tensors: spreading the
// output over more tiles never makes GELU or addition dearer, because both follow the work of
// the output's largest shard.
#include <array>
#include <cstdint>

#include "cost/cases/cost_cases.hpp"
#include "cost/cases/pointwise_fixtures.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::cost::tests {

// Builds a fresh dispatch on each call: a GELU tile kernel with a tile-local input mapping. The
// case prices Add under this same dispatch, so within one iteration only the operator differs
// between the two priced calls.
mid::OperatorDispatch pointwise_dispatch() {
  return mid::operator_dispatch::Pointwise{.kernel = mid::tile_kernel_spec::Gelu{},
                                           .input_mapping = mid::PointwiseInputMapping::TileLocal};
}

// The one input and the output are built from the same format. The requirements therefore never
// ask for a layout conversion between them, and the price reflects the operator's own work only.
mid::OperatorRequirements pointwise_requirements(const mid::TensorFormat& format) {
  return {.inputs = {mid::OperandRequirement::create(format, 8)},
          .output = mid::OperandRequirement::create(format, 8),
          .output_aliasing = mid::output_aliasing::Fresh{},
          .memory_relations = {}};
}

TAVIX_CASE(randomized_pointwise_costs_track_spatial_work_per_tile) {
  tavix_platform::CaseRng rng(0x706F696E74776973);
  const Tavix21CostModel model;
  const mid::Precision f16 = mid::precision::F16{};
  const std::array<mid::MidOperator, 2> operators{mid::mid_operator::Gelu{},
                                                  mid::mid_operator::Add{}};
  for (std::uint32_t iteration = 0; iteration < 32; ++iteration) {
    // Tiles is a power of two from 2 to 64. Rows is a whole multiple of tiles, so row sharding
    // divides evenly: tiles 8 and a draw of 3 gives 24 rows, 3 per tile. Columns is a multiple of
    // 16, from 16 to 256.
    const auto tiles = static_cast<std::uint16_t>(1u << rng.range_inclusive<std::uint32_t>(1, 6));
    const std::uint32_t rows = tiles * rng.range_inclusive<std::uint32_t>(1, 8);
    const std::uint32_t columns = 16 * rng.range_inclusive<std::uint32_t>(1, 16);
    const graph::TensorShape shape{rows, columns};
    // The sharded and unsharded types share shape and F16 precision and differ only in
    // row_sharded(tiles) against row_sharded(1). Any difference in price therefore comes from the
    // tile count.
    const mid::TensorType sharded =
        mid::TensorType::create(shape, f16, mid::Layout::row_sharded(tiles));
    const mid::TensorType unsharded =
        mid::TensorType::create(shape, f16, mid::Layout::row_sharded(1));

    for (const mid::MidOperator& mid_operator : operators) {
      // The one input, given as a one-element span, is the output type itself, so input and output
      // carry the same layout.
      const std::uint64_t sharded_cycles =
          model.operator_cycles(mid_operator, pointwise_dispatch(),
                                pointwise_requirements(sharded.format), {&sharded, 1}, sharded);
      const std::uint64_t unsharded_cycles = model.operator_cycles(
          mid_operator, pointwise_dispatch(), pointwise_requirements(unsharded.format),
          {&unsharded, 1}, unsharded);
      // On failure the message names only the iteration; both operators in that iteration use the
      // same shapes.
      TAVIX_INVARIANT(sharded_cycles <= unsharded_cycles, "case {}", iteration);
    }
  }
}

} // namespace tavix_codegen::cost::tests
