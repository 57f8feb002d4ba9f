// Scenario case of placing lowered matrix products: every shard that holds data gets an address
// in its memory class's region, every kernel's operands resolve to contiguous placed spans, and
// operands that must own distinct memory elements do.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <tuple>
#include <variant>
#include <vector>

#include "low/cases/low_case_support.hpp"
#include "place/cases/place_cases.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/kernel/build_plan.hpp"
#include "tavix_codegen/kernel/materialization.hpp"
#include "tavix_codegen/low/lowering/lower_to_tiles.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::place::tests {

namespace {

using low::tests::checked_product;
using low::tests::required;

// (class, first element, end element) of one operand shard's storage.
using ElementRange = std::tuple<mid::MemoryClass, std::uint32_t, std::uint32_t>;

// Operand shards that must own distinct memory elements lie on whole, disjoint elements.
void check_distinct_elements(const low::LowProgram& low, const Placement& placement,
                             const low::KernelRun& run, std::uint32_t iteration) {
  // Only operator kernels carry memory relations, so conversion runs have nothing to check.
  const auto* requirements = std::get_if<low::kernel_requirements::Operator>(&run.requirements());
  if (requirements == nullptr)
    return;
  for (const mid::MemoryRelation& relation : requirements->requirements.memory_relations) {
    // The case takes every relation to be a distinct-elements relation.
    const auto& distinct = std::get<mid::memory_relation::DistinctElements>(relation);
    std::vector<low::LowShardId> shards;
    for (const mid::MemoryOperand& operand : distinct.operands) {
      // An output operand contributes its one shard, while an input contributes the shard of every
      // one of its views.
      if (std::holds_alternative<mid::memory_operand::Output>(operand)) {
        shards.push_back(run.output.shard);
        continue;
      }
      const std::uint16_t input = std::get<mid::memory_operand::Input>(operand).index;
      // Placement's own marking skips an out-of-range input, but here it fails the case.
      TAVIX_INVARIANT(input < run.inputs.size(), "case {}: the run has no input {}", iteration,
                      input);
      for (const low::ShardView& view : run.inputs[input].views)
        shards.push_back(view.shard);
    }

    std::vector<ElementRange> ranges;
    for (const low::LowShardId shard_id : shards) {
      const auto address = placement.shard_addresses.find(shard_id);
      TAVIX_INVARIANT(address != placement.shard_addresses.end(), "case {}: shard {} is not placed",
                      iteration, shard_id.position);
      const std::uint32_t member[] = {shard_id.position};
      // The element size is taken for a one-member group that holds only this shard.
      const std::uint32_t element = memory_element_size(low, member);
      const std::uint32_t a = address->second;
      // A distinct-element shard must start on an element boundary.
      TAVIX_INVARIANT_EQ(a % element, std::uint32_t{0}, "case {}", iteration);
      const low::LowShard& shard = low.shards.at(shard_id.position);
      const std::uint32_t bytes = required(storage::shard_storage_bytes(shard));
      // On overflow the end saturates, so the element range still covers the shard.
      const std::uint32_t end =
          tavix_platform::checked_add(a, bytes).value_or(std::numeric_limits<std::uint32_t>::max());
      // The end element is rounded up. For example, element 64, address 128 and 70 bytes give end
      // 198 and elements [2, 4).
      ranges.emplace_back(shard.tensor_type.format.layout.memory_class, a / element,
                          end / element + (end % element != 0 ? 1u : 0u));
    }
    for (std::size_t left = 0; left < ranges.size(); ++left)
      for (std::size_t right = left + 1; right < ranges.size(); ++right) {
        const auto& [left_class, left_first, left_end] = ranges[left];
        const auto& [right_class, right_first, right_end] = ranges[right];
        // Shards of different classes never conflict. Within a class, the half-open element
        // intervals must not overlap.
        TAVIX_INVARIANT(left_class != right_class || left_end <= right_first ||
                            right_end <= left_first,
                        "case {}: operand elements [{}, {}) and [{}, {}) overlap", iteration,
                        left_first, left_end, right_first, right_end);
      }
  }
}

} // namespace

TAVIX_CASE(randomized_gemm_placement_respects_classes_and_kernel_views) {
  tavix_platform::CaseRng rng(0x706C6163); // "plac"
  for (std::uint32_t iteration = 0; iteration < 48; ++iteration) {
    // Tiles is 1, 2, 4 or 8. Rows is a multiple of tiles and columns is 64 or 128.
    const auto tiles = static_cast<std::uint16_t>(1u << rng.range_inclusive<std::uint32_t>(0, 3));
    const std::uint32_t rows = checked_product(tiles, rng.range_inclusive<std::uint32_t>(1, 8));
    const std::uint32_t columns = checked_product(64, rng.range_inclusive<std::uint32_t>(1, 2));

    const low::tests::GemmGraph gemm = low::tests::gemm_graph({rows, 64}, {64, columns});
    const mid::PipelineConfig config =
        low::tests::with_panel_gemm_inputs(mid::PipelineConfig::create(tiles), gemm, tiles);

    // Each stage runs in order, and required fails the case on any error.
    const mid::MidGraph mid = required(mid::lower(gemm.graph, config, cost::Tavix21CostModel{}));
    const low::LowProgram low = required(low::lower_to_tiles(mid, config));
    const Placement placement = required(place(low));
    const kernel::KernelBuildPlan plan = required(kernel::KernelBuildPlan::from_program(low));

    // A deferred value's canonical shard that nothing reads or writes holds no data, so it is the
    // one kind of shard that may stay without an address.
    std::size_t unplaced_deferred = 0;
    // Equality below means that every shard without an address is an unmaterialized one.
    for (const low::LowShard& shard : low.shards)
      if (!placement.shard_addresses.contains(shard.id) &&
          std::holds_alternative<low::shard_definition::Unmaterialized>(shard.definition))
        ++unplaced_deferred;
    TAVIX_INVARIANT_EQ(placement.shard_addresses.size() + unplaced_deferred, low.shards.size(),
                       "case {}", iteration);

    for (const auto& [shard_id, address] : placement.shard_addresses) {
      const low::LowShard& shard = low.shards.at(shard_id.position);
      // Interleaved shards must lie within the interleaved region, while all other shards are
      // checked only against the data base.
      if (shard.tensor_type.format.layout.memory_class == mid::MemoryClass::Tavix21Interleaved)
        TAVIX_INVARIANT(address >= TAVIX21_INTERLEAVED_MEMORY_BASE &&
                            address < TAVIX21_INTERLEAVED_REGION_LIMIT,
                        "case {}: interleaved shard {} at {:#x}", iteration, shard_id.position,
                        address);
      else
        TAVIX_INVARIANT(address >= TAVIX21_DATA_BASE, "case {}: shard {} at {:#x}", iteration,
                        shard_id.position, address);
    }

    // With no overrides, materialization resolves operands from the placement's addresses alone.
    const std::map<low::LowShardId, TileAddress> no_overrides;
    for (const low::TileWorkList& list : low.tiles)
      for (const low::TileWorkRef step : low.work(list)) {
        const auto* kernel_step = std::get_if<low::tile_work_ref::Kernel>(&step);
        if (kernel_step == nullptr)
          continue;
        // The materialized run is discarded. Only its success, meaning every operand resolved,
        // matters here.
        required(kernel::materialize_kernel_run(kernel_step->run, low.shards,
                                                placement.shard_addresses, plan, no_overrides));
        check_distinct_elements(low, placement, kernel_step->run, iteration);
      }
  }
}

} // namespace tavix_codegen::place::tests
