// Scenario cases of the mid-level lowering around matrix products: a wider beam keeps the
// producer format a later product needs, per-batch weights are refused, and two products that
// share an input each settle their multiply precision by their own output.
#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "mid/cases/mid_case_support.hpp"
#include "mid/cases/mid_cases.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::mid::tests {

namespace {

// Returns a pointer into `program.operations` to the first operator-kind operation whose operator
// satisfies `matches`, or nullptr if none does. The pointer is only usable while `program` is
// unchanged.
const MidOperation* first_operator(const MidGraph& program, auto matches) {
  const auto found = std::find_if(
      program.operations.begin(), program.operations.end(), [&](const MidOperation& operation) {
        const auto* op = std::get_if<mid_operation_kind::Operator>(&operation.kind);
        return op != nullptr && matches(op->op);
      });
  return found == program.operations.end() ? nullptr : &*found;
}

} // namespace

// In each of 128 seeded iterations, one Gelu-then-Gemm graph is planned at beam widths 1 and 2
// under identical candidates, and the wider search must come out strictly cheaper.
TAVIX_CASE(randomized_beam_search_preserves_formats_needed_by_later_operators) {
  tavix_platform::CaseRng rng(0x6265616D);
  constexpr std::uint16_t TILE_CHOICES[] = {1, 2, 4, 8};
  for (std::uint32_t iteration = 0; iteration < 128; ++iteration) {
    // Rows are a multiple of the tile count, and the inner and column extents are multiples of 64,
    // matching the 64-wide panel and 64 × 64 block formats below.
    const std::uint16_t tiles = TILE_CHOICES[rng.range_inclusive<std::uint32_t>(0, 3)];
    const std::uint32_t rows = tiles * rng.range_inclusive<std::uint32_t>(1, 8);
    const std::uint32_t inner = 64 * rng.range_inclusive<std::uint32_t>(1, 4);
    const std::uint32_t columns = 64 * rng.range_inclusive<std::uint32_t>(1, 4);

    const TensorFormat row = format(F16, Layout::row_sharded(tiles));
    const TensorFormat left = format(F16, Layout::panel_left(64, tiles));
    const TensorFormat right = format(
        F16, Layout::block_major_matrix_storage(64, 64, tiles, 1, 1, MemoryClass::Tavix21Standard));
    const TensorFormat output = format(F16, Layout::panel_left_result(tiles));

    graph::ComputeGraph graph;
    const graph::ValueId activation = required(graph.host_input("activation", {rows, inner}));
    const graph::ValueId weights = required(graph.parameter("weights", {inner, columns}));
    const graph::ValueId activated = required(graph.gelu(activation));
    const graph::ValueId product = required(graph.gemm(activated, weights));
    required(graph.set_outputs({product}));

    // Gelu may emit either the row-sharded or the left-panel format, while the only Gemm candidate
    // takes left panel and block-major operands with 32-byte alignment.
    const std::vector<OperatorCandidate> candidates{
        OperatorCandidate::create(mid_operator::Gelu{}, {OperandRequirement::create(row, 8)},
                                  OperandRequirement::create(row, 8)),
        OperatorCandidate::create(mid_operator::Gelu{}, {OperandRequirement::create(row, 8)},
                                  OperandRequirement::create(left, 8)),
        OperatorCandidate::create(
            mid_operator::Gemm{
                .options = {}, .multiply = F16, .accumulate = AccumulationPrecision::F32},
            {OperandRequirement::create(left, 32), OperandRequirement::create(right, 32)},
            OperandRequirement::create(output, 32)),
    };
    // Builds the same configuration at any beam width: activation arrives row-sharded, weights
    // arrive in the block-major right format, and the candidates are fixed.
    const auto configuration = [&](std::uint64_t width) {
      PipelineConfig config = PipelineConfig::create(tiles)
                                  .with_input(activation, row)
                                  .with_input(weights, right)
                                  .with_planning_beam_width(width);
      config.operator_candidates = candidates;
      return config;
    };

    // The width-2 config is kept because its memory reservation and tile budget are reused in the
    // final fit check.
    const PipelineConfig wide = configuration(2);
    const auto greedy = lower(graph, configuration(1), cost::Tavix21CostModel{});
    const auto searched = lower(graph, wide, cost::Tavix21CostModel{});
    TAVIX_INVARIANT(greedy.has_value(), "random case {}: width 1 failed: {}", iteration,
                    tavix_platform::render(greedy.error()));
    TAVIX_INVARIANT(searched.has_value(), "random case {}: width 2 failed: {}", iteration,
                    tavix_platform::render(searched.error()));

    TAVIX_INVARIANT(searched->estimated_cycles < greedy->estimated_cycles,
                    "random case {}: width 2 costs {} cycles, width 1 {}", iteration,
                    searched->estimated_cycles, greedy->estimated_cycles);
    const MidOperation* gelu = first_operator(*searched, [](const MidOperator& op) {
      return std::holds_alternative<mid_operator::Gelu>(op);
    });
    TAVIX_INVARIANT(gelu != nullptr, "random case {}: no Gelu", iteration);
    // The searched plan's Gelu must produce the left-panel format, the one the only Gemm candidate
    // requires as its first operand.
    TAVIX_INVARIANT_EQ(value(*searched, gelu->results.front()).tensor_type.format, left,
                       "random case {}", iteration);
    // The width-2 program's peak memory must fit the standard reservation and per-tile budget of
    // the config it was planned with.
    TAVIX_INVARIANT(searched->peak_memory.fits_tavix21_with_budget(
                        wide.standard_memory_reservation_bytes, wide.tile_memory_budget_bytes),
                    "random case {}: peaks {} do not fit", iteration,
                    tavix_platform::render(searched->peak_memory));
  }
}

// In each of 128 iterations, both operands have a batch of 2 to 8, and the right operand is a
// parameter holding one 64 × 64 matrix per batch entry. Lowering must refuse it with
// `UnsupportedGemmBatching`.
TAVIX_CASE(randomized_gemm_lowering_rejects_per_batch_weights) {
  tavix_platform::CaseRng rng(0x62617463);
  for (std::uint32_t iteration = 0; iteration < 128; ++iteration) {
    const auto batch = rng.range_inclusive<std::uint32_t>(2, 8);
    const auto rows = rng.range_inclusive<std::uint32_t>(1, 8);

    graph::ComputeGraph graph;
    const graph::ValueId left = required(graph.host_input("left", {batch, rows, 64}));
    const graph::ValueId right = required(graph.parameter("right", {batch, 64, 64}));
    const graph::ValueId output = required(graph.gemm(left, right));
    required(graph.set_outputs({output}));
    const PipelineConfig config =
        PipelineConfig::create(1).with_automatic_input(left, F16).with_automatic_input(right, F16);

    const auto lowered = lower(graph, config, cost::Tavix21CostModel{});
    // The message renders the error when lowering failed, and prints "a program" when it wrongly
    // succeeded.
    TAVIX_INVARIANT(
        !lowered.has_value() &&
            std::holds_alternative<lowering_error::UnsupportedGemmBatching>(lowered.error()),
        "random case {}: expected UnsupportedGemmBatching, got {}", iteration,
        lowered ? std::string("a program") : tavix_platform::render(lowered.error()));
  }
}

// In each of 32 iterations, one input feeds two products whose column counts differ in parity.
TAVIX_CASE(randomized_gemms_choose_precision_independently_within_one_graph) {
  tavix_platform::CaseRng rng(0x6D756C74);
  for (std::uint32_t iteration = 0; iteration < 32; ++iteration) {
    const auto tiles = rng.range_inclusive<std::uint16_t>(1, 64);
    const std::uint32_t rows = tiles * small_dimension(rng);
    const auto inner = rng.range_inclusive<std::uint32_t>(1, 64);
    // The even count ranges over 2 to 32. The odd count, 2k − 1 with k ≥ 1, ranges over 1 to 31
    // and is never zero.
    const std::uint32_t even_columns = 2 * rng.range_inclusive<std::uint32_t>(1, 16);
    const std::uint32_t odd_columns = 2 * rng.range_inclusive<std::uint32_t>(1, 16) - 1;

    graph::ComputeGraph graph;
    const graph::ValueId left = required(graph.host_input("left", {rows, inner}));
    const graph::ValueId even_right = required(graph.parameter("even", {inner, even_columns}));
    const graph::ValueId odd_right = required(graph.parameter("odd", {inner, odd_columns}));
    const graph::ValueId even = required(graph.gemm(left, even_right));
    const graph::ValueId odd = required(graph.gemm(left, odd_right));
    required(graph.set_outputs({even, odd}));

    // All three inputs share one row-sharded format with a randomly drawn precision.
    const TensorFormat input = format(precision(rng), Layout::row_sharded(tiles));
    const PipelineConfig config = PipelineConfig::create(tiles)
                                      .with_input(left, input)
                                      .with_input(even_right, input)
                                      .with_input(odd_right, input);

    // Lowered with the `ColumnParityCost` model. The final check expects the even-column product
    // to multiply in F16 and the odd-column one in F32.
    const auto lowered = lower(graph, config, ColumnParityCost{});
    TAVIX_INVARIANT(lowered.has_value(), "random case {}: {}", iteration,
                    tavix_platform::render(lowered.error()));

    // Collects each Gemm's multiply precision in lowered operation order, for the pairwise
    // comparison after the loop.
    std::vector<Precision> multiplies;
    for (const MidOperation& operation : lowered->operations) {
      const auto* kind = std::get_if<mid_operation_kind::Operator>(&operation.kind);
      const auto* op = kind == nullptr ? nullptr : std::get_if<mid_operator::Gemm>(&kind->op);
      if (op == nullptr)
        continue;
      multiplies.push_back(op->multiply);

      TAVIX_INVARIANT(operation.operator_plan.has_value(), "random case {}: GEMM without a plan",
                      iteration);
      const OperatorRequirements& requirements = operation.operator_plan->requirements;
      // Every input and the output of each Gemm must require 32-byte alignment, and the output
      // must sit in interleaved memory.
      TAVIX_INVARIANT(std::all_of(requirements.inputs.begin(), requirements.inputs.end(),
                                  [](const OperandRequirement& requirement) {
                                    return requirement.alignment == 32;
                                  }) &&
                          requirements.output.alignment == 32,
                      "random case {}: a GEMM operand is not aligned to 32 bytes", iteration);
      TAVIX_INVARIANT_EQ(requirements.output.format.layout.memory_class,
                         MemoryClass::Tavix21Interleaved, "random case {}", iteration);
      const auto* blocked =
          std::get_if<operator_dispatch::BlockedGemm>(&operation.operator_plan->dispatch);
      // Any dispatch other than `BlockedGemm` fails the case, so `blocked` is non-null past this
      // point.
      if (blocked == nullptr)
        TAVIX_UNREACHABLE("random case {}: GEMM dispatched as {}", iteration,
                          tavix_platform::render(operation.operator_plan->dispatch));
      // Orientation picks which input acts as the left operand: Normal means input 0, any other
      // orientation means input 1. The sole memory relation must keep the output's elements
      // distinct from that input.
      const std::uint16_t left_operand = blocked->orientation == GemmOrientation::Normal ? 0 : 1;
      TAVIX_INVARIANT_EQ(requirements.memory_relations,
                         (std::vector<MemoryRelation>{memory_relation::DistinctElements{
                             {memory_operand::Output{}, memory_operand::Input{left_operand}}}}),
                         "random case {}", iteration);
      // The first input's access tail must be 16 bytes for an F16 multiply and 32 bytes for F32.
      // Any other multiply precision fails the case.
      std::uint32_t expected_tail = 0;
      if (op->multiply == F16)
        expected_tail = 16;
      else if (op->multiply == F32)
        expected_tail = 32;
      else
        TAVIX_UNREACHABLE("random case {}: GEMM multiplies in F8E4M3", iteration);
      TAVIX_INVARIANT_EQ(requirements.inputs.front().access_tail_bytes, expected_tail,
                         "random case {}", iteration);
    }
    // Exactly two Gemms must appear, multiplying in F16 then F32 in operation order.
    TAVIX_INVARIANT(multiplies == (std::vector<Precision>{F16, F32}),
                    "random case {}: multiply precisions {}", iteration,
                    tavix_platform::render(multiplies));
  }
}

} // namespace tavix_codegen::mid::tests
