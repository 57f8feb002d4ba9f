// Scenario case of storage reuse by lifetimes: in a pointwise chain the addition must not write
// over its inputs, and once they are dead the GELU result takes the lower of their places.
#include <algorithm>
#include <cstdint>

#include "low/cases/low_case_support.hpp"
#include "place/cases/place_cases.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/low/lowering/lower_to_tiles.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::place::tests {

namespace {

using low::tests::checked_product;
using low::tests::required;

std::uint32_t placed_address(const Placement& placement, low::LowShardId shard,
                             std::uint32_t iteration) {
  // Fails the case with the shard's position instead of reading past the map's end.
  const auto found = placement.shard_addresses.find(shard);
  TAVIX_INVARIANT(found != placement.shard_addresses.end(), "case {}: shard {} is not placed",
                  iteration, shard.position);
  return found->second;
}

} // namespace

TAVIX_CASE(randomized_sequential_pointwise_values_reuse_dead_input_storage) {
  tavix_platform::CaseRng rng(0x6C697665); // "live"
  for (std::uint32_t iteration = 0; iteration < 48; ++iteration) {
    // Tiles is a power of two from 1 to 8, and rows is a multiple of tiles.
    const auto tiles = static_cast<std::uint16_t>(1u << rng.range_inclusive<std::uint32_t>(0, 3));
    const std::uint32_t rows = checked_product(tiles, rng.range_inclusive<std::uint32_t>(1, 8));

    graph::ComputeGraph graph;
    // The chain is left + right into sum, then GELU of sum into the only output.
    const graph::ValueId left = required(graph.host_input("left", {rows, 64}));
    const graph::ValueId right = required(graph.host_input("right", {rows, 64}));
    const graph::ValueId sum = required(graph.add(left, right));
    const graph::ValueId output = required(graph.gelu(sum));
    required(graph.set_outputs({output}));
    const mid::PipelineConfig config = mid::PipelineConfig::create(tiles)
                                           .with_input(left, low::tests::format(tiles))
                                           .with_input(right, low::tests::format(tiles));

    const mid::MidGraph mid = required(mid::lower(graph, config, cost::Tavix21CostModel{}));
    const low::LowProgram low = required(low::lower_to_tiles(mid, config));
    const Placement placement = required(place(low));

    // The value picks below assume the mid inputs are left then right, and the first two
    // operations are the addition then GELU. The guard keeps the indexing in bounds.
    TAVIX_INVARIANT(mid.inputs.size() >= 2 && mid.operations.size() >= 2 &&
                        !mid.operations[0].results.empty() && !mid.operations[1].results.empty(),
                    "case {}: the mid program lacks the inputs or operations of the chain",
                    iteration);
    // The order here matches the unpacking of addresses below.
    const mid::MidValueId values[] = {mid.inputs[0].value, mid.inputs[1].value,
                                      mid.operations[0].results[0], mid.operations[1].results[0]};

    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      std::uint32_t addresses[4] = {};
      for (std::size_t index = 0; index < 4; ++index) {
        // On each tile, the first shard defined directly by the value is taken.
        const auto found = std::ranges::find_if(low.shards, [&](const low::LowShard& shard) {
          return shard.tile == tile &&
                 shard.definition ==
                     low::ShardDefinition{low::shard_definition::Value{values[index]}};
        });
        TAVIX_INVARIANT(found != low.shards.end(), "case {}: tile {} holds no shard of value {}",
                        iteration, tile, tavix_platform::render(values[index]));
        addresses[index] = placed_address(placement, found->id, iteration);
      }
      const auto [left_address, right_address, sum_address, output_address] = addresses;
      // The addition writes its result while both inputs are still read, so it cannot share either
      // input's place.
      TAVIX_INVARIANT(sum_address != left_address, "case {}", iteration);
      TAVIX_INVARIANT(sum_address != right_address, "case {}", iteration);
      // For example, left at 4096 and right at 8192 require the GELU result at 4096.
      TAVIX_INVARIANT_EQ(output_address, std::min(left_address, right_address), "case {}",
                         iteration);
    }
  }
}

} // namespace tavix_codegen::place::tests
