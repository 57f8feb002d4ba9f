// Scenario case of the whole generator on random matrix products: from the graph through every
// stage to address-resolved tile programs, with more execution tiles than scheduled ones. Every
// program must also emit, so the rows it lays out and the symbols it calls hold together.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "low/cases/low_case_support.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/emit.hpp"
#include "tavix_codegen/exchange/lower_exchanges.hpp"
#include "tavix_codegen/kernel/build_plan.hpp"
#include "tavix_codegen/low/lowering/lower_to_tiles.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_codegen/tile/tile_program_lowering.hpp"
#include "tavix_codegen/tile_program/tile_program.hpp"
#include "tavix_exchange/constants.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"
#include "tile/cases/road.hpp"
#include "tile/cases/tile_cases.hpp"

namespace tavix_codegen::tile::tests {

namespace {

using low::tests::checked_product;
using low::tests::required;

// Requires the emitted program to hold code and its exchange rows inside the exchange-code
// region.
void require_emission(const GeneratedProgram& generated, std::uint16_t tile,
                      std::uint32_t exchange_code_end, std::uint32_t iteration) {
  // Every tile passed in, filler tiles included, must produce some code bytes.
  TAVIX_INVARIANT(!generated.bytes.empty(), "case {} tile {}: no code", iteration, tile);
  for (const PlacedExchangeRow& row : generated.exchange_rows) {
    // Computes the end in 64 bits (address plus four bytes per word) so a row near the top of the
    // 32-bit space cannot wrap and pass the bound; the range is half-open, so a row ending exactly
    // at `exchange_code_end` is accepted.
    const std::uint64_t end = std::uint64_t{row.address} + 4 * std::uint64_t{row.words.size()};
    TAVIX_INVARIANT(row.address >= EXCHANGE_CODE_BASE && end <= exchange_code_end,
                    "case {} tile {}: row at {:#x} of {} words outside [{:#x}, {:#x})", iteration,
                    tile, row.address, row.words.size(), EXCHANGE_CODE_BASE, exchange_code_end);
  }
}

} // namespace

TAVIX_CASE(randomized_gemms_finalize_to_address_resolved_tile_programs) {
  // A fixed seed makes every run draw the same thirty-two products.
  tavix_platform::CaseRng rng(0x74696C65); // "tile"
  std::size_t exchange_steps_checked = 0;
  for (std::uint32_t iteration = 0; iteration < 32; ++iteration) {
    // The scheduled tile count is a power of two from 1 to 8.
    const auto tiles = static_cast<std::uint16_t>(1u << rng.range_inclusive<std::uint32_t>(0, 3));
    // Rows are a whole multiple of the tile count, e.g. 4 tiles and a draw of 3 give 12 rows.
    const std::uint32_t rows = checked_product(tiles, rng.range_inclusive<std::uint32_t>(1, 8));
    // Columns are 64 or 128, and the shared inner dimension below is fixed at 64.
    const std::uint32_t columns = checked_product(64, rng.range_inclusive<std::uint32_t>(1, 2));

    const low::tests::GemmGraph gemm = low::tests::gemm_graph({rows, 64}, {64, columns});
    const mid::PipelineConfig config = low::tests::with_panel_gemm_inputs(
        mid::PipelineConfig::create(tiles).with_active_tile_counts({tiles}), gemm, tiles);
    const auto filler = rng.range_inclusive<std::uint16_t>(1, 4);
    // Filler tiles are the 1 to 4 execution tiles past the scheduled ones, e.g. 2 tiles and a
    // filler draw of 3 give execution tiles 0 to 4, of which 2, 3 and 4 are fillers.
    const auto execution_tiles = static_cast<std::uint16_t>(tiles + filler);
    const RoadProducts road = required(
        take_the_road(gemm.graph, config,
                      {.execution_tiles = execution_tiles, .validate_exchange_placement = false}));
    const std::vector<exchange::PhysicalExchangePhase>& phases = road.exchanges.phases;
    // An end equal to the base, an empty region, still passes.
    TAVIX_INVARIANT(road.exchange_code_end >= EXCHANGE_CODE_BASE,
                    "case {}: the region ends at {:#x}", iteration, road.exchange_code_end);

    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      const TileProgram& program = road.tile_programs.at(tile);
      TAVIX_INVARIANT_EQ(program.tile, tile, "case {}", iteration);
      // Each scheduled tile must hold at least one compute step, whatever exchanges it also has.
      TAVIX_INVARIANT(std::ranges::any_of(program.steps,
                                          [](const TileStep& step) {
                                            return std::holds_alternative<ComputeStep>(step);
                                          }),
                      "case {} tile {}: no compute step", iteration, tile);
      for (const TileStep& step : program.steps) {
        const auto* exchange = std::get_if<ExchangeStep>(&step);
        if (exchange == nullptr)
          continue;
        // The emptiness test comes first so `back()` is never called on an empty row.
        TAVIX_INVARIANT(!exchange->program.words.empty() &&
                            exchange->program.words.back() == tavix_exchange::RETURN_INSTRUCTION,
                        "case {} tile {}: the row at {:#x} does not end with the return word",
                        iteration, tile, exchange->program.address);
        // Feeds the final guard that some iteration saw an exchange step.
        ++exchange_steps_checked;
      }
      require_emission(road.emitted.at(tile), tile, road.exchange_code_end, iteration);
    }

    for (std::uint16_t tile = tiles; tile < execution_tiles; ++tile) {
      const TileProgram& program = road.tile_programs.at(tile);
      // A filler tile's program has exactly one step per physical phase, and each of those steps
      // must be an inactive exchange.
      TAVIX_INVARIANT_EQ(program.steps.size(), phases.size(), "case {} filler tile {}", iteration,
                         tile);
      for (const TileStep& step : program.steps) {
        const auto* exchange = std::get_if<ExchangeStep>(&step);
        TAVIX_INVARIANT(exchange != nullptr && !exchange->active,
                        "case {} filler tile {}: step {} is not an inactive exchange", iteration,
                        tile, tavix_platform::render(step));
      }
      // Filler programs must also emit, under the same bounds on their exchange rows.
      require_emission(road.emitted.at(tile), tile, road.exchange_code_end, iteration);
    }
  }
  // Guards against a road that stops producing exchange phases and leaves nothing to check.
  TAVIX_INVARIANT(exchange_steps_checked > 0, "no iteration lowered an exchange step");
}

} // namespace tavix_codegen::tile::tests
