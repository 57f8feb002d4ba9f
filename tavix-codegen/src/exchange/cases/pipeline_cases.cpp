// Scenario case of the whole road into the exchange stage: random matrix products taken from the
// graph along the road up to exchange lowering, after which every physical phase must be complete
// and every tile's row executable on its own.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "exchange/cases/exchange_cases.hpp"
#include "low/cases/low_case_support.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/exchange/lower_exchanges.hpp"
#include "tavix_codegen/low/lowering/lower_to_tiles.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_exchange/constants.hpp"
#include "tavix_exchange/timing.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"
#include "tile/cases/road.hpp"

namespace tavix_codegen::exchange::tests {

namespace {

using low::tests::checked_product;

// Every tile's row must end with this word. A row that holds only this word counts as inactive.
constexpr std::uint32_t RETURN_WORD = 0x43A00000;

// Checks one lowered physical phase: every per-tile vector is sized to tiles, there is some
// activity, every activity fits inside the phase, and each tile's row re-times to its recorded
// cycle count.
void check_phase(const PhysicalExchangePhase& phase, std::uint16_t tiles, std::uint32_t iteration,
                 std::size_t index) {
  // Sizing each per-tile vector to tiles here is what makes the indexing by tile in the loop below
  // stay in range.
  TAVIX_INVARIANT_EQ(phase.programs.size(), std::size_t{tiles}, "case {} phase {}", iteration,
                     index);
  TAVIX_INVARIANT_EQ(phase.active.size(), std::size_t{tiles}, "case {} phase {}", iteration, index);
  TAVIX_INVARIANT_EQ(phase.tile_event_cycles.size(), std::size_t{tiles}, "case {} phase {}",
                     iteration, index);
  TAVIX_INVARIANT_EQ(phase.activities.size(), std::size_t{tiles}, "case {} phase {}", iteration,
                     index);
  // A phase with no cycles or no activity on any tile fails, even when its sizes are right.
  TAVIX_INVARIANT(phase.event_cycles != 0, "case {} phase {} has no cycles", iteration, index);
  TAVIX_INVARIANT(
      std::ranges::any_of(phase.activities, [](const auto& each) { return !each.empty(); }),
      "case {} phase {} has no activity", iteration, index);

  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    // Each activity must be a non-empty interval [start, end) that ends no later than the phase's
    // event cycles.
    for (const ExchangeActivity& activity : phase.activities[tile])
      TAVIX_INVARIANT(activity.start_cycle < activity.end_cycle &&
                          activity.end_cycle <= phase.event_cycles,
                      "case {} phase {} tile {}: activity {} outside the phase's {} cycles",
                      iteration, index, tile, tavix_platform::render(activity), phase.event_cycles);

    const std::vector<std::uint32_t>& program = phase.programs[tile];
    const bool active = phase.active[tile];
    const std::uint32_t local_cycles = phase.tile_event_cycles[tile];
    TAVIX_INVARIANT(!program.empty() && program.back() == RETURN_WORD,
                    "case {} phase {} tile {}: the row does not end with the return word",
                    iteration, index, tile);
    // A tile is active exactly when its row holds more than the return word, and exactly when its
    // recorded cycle count is nonzero.
    TAVIX_INVARIANT_EQ(active, program.size() >= 2, "case {} phase {} tile {}", iteration, index,
                       tile);
    TAVIX_INVARIANT_EQ(active, local_cycles != 0, "case {} phase {} tile {}", iteration, index,
                       tile);
    // The row is timed again from its words alone, and the result must match the cycle count the
    // lowering recorded for that tile.
    const auto cycles = tavix_exchange::plan_event_cycles(program);
    TAVIX_INVARIANT(cycles.has_value(), "case {} phase {} tile {}: the row does not time: {}",
                    iteration, index, tile, tavix_platform::render(cycles.error()));
    TAVIX_INVARIANT_EQ(*cycles, local_cycles, "case {} phase {} tile {}", iteration, index, tile);
    TAVIX_INVARIANT(local_cycles <= phase.event_cycles,
                    "case {} phase {} tile {}: {} cycles past the phase's {}", iteration, index,
                    tile, local_cycles, phase.event_cycles);
    // The row must not contain the synchronisation word anywhere.
    TAVIX_INVARIANT(
        std::ranges::find(program, tavix_exchange::SYNC_SUPERVISOR_INSTRUCTION) == program.end(),
        "case {} phase {} tile {}: the row holds the synchronisation word", iteration, index, tile);
  }
}

} // namespace

TAVIX_CASE(randomized_gemm_exchanges_produce_one_executable_row_per_tile) {
  tavix_platform::CaseRng rng(0x65786368);
  std::size_t phases_checked = 0;
  for (std::uint32_t iteration = 0; iteration < 32; ++iteration) {
    // The tile count is 2, 4 or 8. Rows are a multiple of the tile count (1 to 8 per tile), the
    // inner dimension is 64, and there are 64 or 128 columns.
    const auto tiles = static_cast<std::uint16_t>(1u << rng.range_inclusive<std::uint32_t>(1, 3));
    const std::uint32_t rows = checked_product(tiles, rng.range_inclusive<std::uint32_t>(1, 8));
    const std::uint32_t columns = checked_product(64, rng.range_inclusive<std::uint32_t>(1, 2));

    const low::tests::GemmGraph gemm = low::tests::gemm_graph({rows, 64}, {64, columns});
    const mid::PipelineConfig config =
        low::tests::with_panel_gemm_inputs(mid::PipelineConfig::create(tiles), gemm, tiles);
    // The road stops after exchange lowering, and required unwraps its result or fails the case.
    const tile::tests::RoadProducts road = low::tests::required(tile::tests::take_the_road(
        gemm.graph, config, {.last_stage = tile::tests::RoadStage::LowerExchanges}));
    const LoweredExchanges& lowered = road.exchanges;
    const low::LowProgram& low = road.low;

    // Each exchange phase of the low program must have exactly one lowered physical phase.
    TAVIX_INVARIANT_EQ(lowered.phases.size(), low.exchange_phases.size(), "case {}", iteration);
    for (std::size_t index = 0; index < lowered.phases.size(); ++index)
      check_phase(lowered.phases[index], tiles, iteration, index);
    phases_checked += lowered.phases.size();
  }
  // Guards against a road that stops producing exchange phases and leaves nothing to check.
  TAVIX_INVARIANT(phases_checked > 0, "no iteration lowered an exchange phase");
}

} // namespace tavix_codegen::exchange::tests
