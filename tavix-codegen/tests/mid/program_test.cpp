// Mid-level program records: value ids, exchange-row bytes, the conversion strategy rule, the
// lowering error's sentences, saturating cycle totals and the derived renderings logs show.
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_codegen/cost/footprint/exchange_footprint.hpp"
#include "tavix_codegen/mid/lowering/lowering_error.hpp"
#include "tavix_codegen/mid/program.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::mid {
namespace {

using tavix_platform::render;
using testing::U64_MAX;

// An id round-trips its index, and ordered containers sort ids by index.
TEST(MidValueId, PositionOrderAndRendering) {
  const MidValueId id = MidValueId::from_index(7);
  EXPECT_EQ(id.index(), 7u);
  // The largest 32-bit index survives from_index and comes back widened to a 64-bit value.
  EXPECT_EQ(MidValueId::from_index(std::numeric_limits<std::uint32_t>::max()).index(),
            std::uint64_t{std::numeric_limits<std::uint32_t>::max()});
  // The ids are inserted as 9, 2, 7 but the set yields 2, 7, 9, so comparison follows the index,
  // not insertion order.
  const std::set<MidValueId> ids{MidValueId::from_index(9), MidValueId::from_index(2), id};
  EXPECT_EQ(render(std::vector(ids.begin(), ids.end())),
            "[MidValueId(2), MidValueId(7), MidValueId(9)]");
}

TEST(ExchangeFootprint, EstimatedRowBytes) {
  struct Case {
    std::uint64_t phases;
    std::uint64_t chunks;
    std::uint64_t bytes;
  };
  // The cases fit bytes = 4 × (phases + 42 × chunks). For example {1,1} gives 4 × 43 = 172, {2,10}
  // gives 4 × 422 = 1688 and {3,0} gives 12. The saturating cases overflow at one step each: 42 ×
  // 2^63 overflows the chunk words, and U64_MAX / 42 × 42 fits but adding 1 phase and multiplying
  // by 4 overflow the sum or the bytes.
  const Case cases[] = {
      {0, 0, 0},
      {1, 1, 172},
      {2, 10, 1688},
      {3, 0, 12},
      // Each step saturates: the chunk words, the sum and the bytes.
      {0, std::uint64_t{1} << 63, U64_MAX},
      {U64_MAX, 0, U64_MAX},
      {U64_MAX / 4, 0, U64_MAX / 4 * 4},
      {U64_MAX / 4 + 1, 0, U64_MAX},
      {1, U64_MAX / 42, U64_MAX},
  };
  // The streamed phase and chunk counts name the failing row, because the loop would otherwise
  // report only a line shared by every case.
  for (const Case& c : cases) {
    const cost::ExchangeFootprint footprint{c.phases, c.chunks};
    EXPECT_EQ(footprint.estimated_row_bytes(), c.bytes) << c.phases << " phases, " << c.chunks;
  }
  // A default footprint has zero phases and zero chunks, so it estimates 0 bytes.
  EXPECT_EQ(cost::ExchangeFootprint{}.estimated_row_bytes(), 0u);
  // The rendering names the second constructor argument maximum_transfer_chunks_per_tile, the
  // value multiplied by 42 above.
  EXPECT_EQ(render(cost::ExchangeFootprint{2, 10}),
            "ExchangeFootprint { phases: 2, maximum_transfer_chunks_per_tile: 10 }");
}

// Keeps the rest of block_major_matrix(row_block, 4) and replaces only the element order with a
// Matrix order of the given row and column blocks. This lets the tests vary the column block on
// its own.
Layout block_major(std::uint16_t row_block, std::uint16_t column_block) {
  Layout layout = Layout::block_major_matrix(row_block, 4);
  layout.order = element_order::BlockMajor{block_major_order::Matrix{row_block, column_block}};
  return layout;
}

// Only the element order picks the strategy. Differences in tile count, memory class or sharded
// axis still give DirectRetile, while any change of block size or panel order forces
// StageLogicalThenTransform.
TEST(ConversionStrategy, ComparesElementOrdersOnly) {
  // This layout differs from row_sharded(4) in both tile count (8 against 4) and memory class, yet
  // the conversion still retiles directly.
  Layout interleaved_rows = Layout::row_sharded(8);
  interleaved_rows.memory_class = MemoryClass::Tavix21Interleaved;
  EXPECT_EQ(layout_conversion_strategy(Layout::row_sharded(4), interleaved_rows),
            ConversionStrategy::DirectRetile);
  EXPECT_EQ(layout_conversion_strategy(Layout::row_sharded(4), Layout::head_sharded(4)),
            ConversionStrategy::DirectRetile);
  EXPECT_EQ(layout_conversion_strategy(block_major(64, 16), block_major(64, 16)),
            ConversionStrategy::DirectRetile);
  // Changing only the row block from 64 to 32 changes the element order.
  EXPECT_EQ(layout_conversion_strategy(block_major(64, 16), block_major(32, 16)),
            ConversionStrategy::StageLogicalThenTransform);
  EXPECT_EQ(layout_conversion_strategy(block_major(64, 16), block_major(64, 32)),
            ConversionStrategy::StageLogicalThenTransform);
  // Same panel tiling, another panel order.
  EXPECT_EQ(layout_conversion_strategy(Layout::panel_output(4), Layout::panel_left_result(4)),
            ConversionStrategy::StageLogicalThenTransform);
  // Moving from row sharding to a panel layout changes the order, so data is staged logically
  // first.
  EXPECT_EQ(layout_conversion_strategy(Layout::row_sharded(4), Layout::panel_left(64, 4)),
            ConversionStrategy::StageLogicalThenTransform);

  // Of the three strategies, only LocalKernel reports that it works without intersections.
  EXPECT_FALSE(conversion_strategy::uses_intersections(ConversionStrategy::LocalKernel));
  EXPECT_TRUE(conversion_strategy::uses_intersections(ConversionStrategy::DirectRetile));
  EXPECT_TRUE(
      conversion_strategy::uses_intersections(ConversionStrategy::StageLogicalThenTransform));
  EXPECT_EQ(render(ConversionStrategy::StageLogicalThenTransform), "StageLogicalThenTransform");
}

// Checks the human-readable sentence of each error. Ids print with their wrapper names, so ValueId
// 7 reads as ValueId(7) and OperationId 3 as OperationId(3).
TEST(LoweringError, Sentences) {
  const graph::ValueId value{7};
  const graph::OperationId operation{3};
  // The numbers after the operation in InsufficientMemory follow the field order shown in the
  // derived rendering below: standard, standard_reservation, interleaved, total and
  // standard_contiguous_overflow.
  const std::pair<LoweringError, std::string> cases[] = {
      {lowering_error::EmptyTileGroup{}, "mid-level lowering requires a nonzero tile count"},
      {lowering_error::MissingInputType{value},
       "no tensor type was supplied for graph input ValueId(7)"},
      {lowering_error::MissingShape{value}, "graph has no stored shape for value ValueId(7)"},
      {lowering_error::NoCandidate{operation},
       "operation OperationId(3) has no legal format candidate"},
      {lowering_error::InsufficientMemory{operation, 170000, 49152, 425984, 595984, 12},
       "operation OperationId(3) has no candidate within tile SRAM (smallest rejected peak: "
       "standard 170000 bytes plus 49152 bytes package support, interleaved 425984 bytes, "
       "simultaneous tensor total 595984 bytes, contiguous-standard overflow 12 bytes)"},
      {lowering_error::UnsupportedGemmBatching{operation},
       "GEMM operation OperationId(3) has per-batch right operands; only weights broadcast "
       "across every batch dimension are currently supported"},
      {lowering_error::UnknownValue{value},
       "internal lowering error: value ValueId(7) is unavailable"},
  };
  // Binds each case's error and expected sentence by structured binding.
  for (const auto& [error, sentence] : cases)
    EXPECT_EQ(to_string(error), sentence);
}

// render gives the structural debug form, not the sentence. A payload variant shows as
// Name(payload), an empty one as its bare name, and a multi-field one as braces with field names.
TEST(LoweringError, DerivedRendering) {
  EXPECT_EQ(render(LoweringError{lowering_error::MissingShape{graph::ValueId{7}}}),
            "MissingShape(ValueId(7))");
  EXPECT_EQ(render(LoweringError{lowering_error::EmptyTileGroup{}}), "EmptyTileGroup");
  EXPECT_EQ(render(LoweringError{
                lowering_error::InsufficientMemory{graph::OperationId{1}, 1, 2, 3, 4, 5}}),
            "InsufficientMemory { operation: OperationId(1), standard: 1, "
            "standard_reservation: 2, interleaved: 3, total: 4, "
            "standard_contiguous_overflow: 5 }");
}

// Builds an operation with no source, operands or plans, so only estimated_cycles matters. Later
// tests start from it and overwrite fields.
MidOperation operation_of(std::uint64_t cycles) {
  return MidOperation{.source = std::nullopt,
                      .inputs = {},
                      .results = {},
                      .kind = mid_operation_kind::CastPrecision{precision::F32{}, precision::F16{}},
                      .operator_plan = std::nullopt,
                      .conversion_plan = std::nullopt,
                      .estimated_cycles = cycles,
                      .memory = {}};
}

TEST(MidGraph, CycleTotalsSaturate) {
  // An empty list totals 0 cycles.
  EXPECT_EQ(total_estimated_cycles({}), 0u);
  const std::vector<MidOperation> small{operation_of(100), operation_of(200), operation_of(0)};
  // 100 + 200 + 0 = 300, and the zero-cost entry leaves the sum unchanged.
  EXPECT_EQ(total_estimated_cycles(small), 300u);
  // Two infeasible prices of 2^63 each would wrap to 0 in plain arithmetic.
  const std::vector<MidOperation> huge{operation_of(std::uint64_t{1} << 63),
                                       operation_of(std::uint64_t{1} << 63), operation_of(5)};
  // 2^63 + 2^63 reaches 2^64 and clamps to U64_MAX. Adding 5 afterwards keeps it there instead of
  // wrapping.
  EXPECT_EQ(total_estimated_cycles(huge), U64_MAX);
}

// The DEBUG event of the lowering writes a repeat's kind with its whole body.
TEST(MidOperationKind, RepeatRendersItsBody) {
  // An 8×16 F16 tensor sharded by rows over 4 tiles, with its format required at alignment 8.
  const TensorType type = TensorType::create({8, 16}, precision::F16{}, Layout::row_sharded(4));
  const OperandRequirement requirement = OperandRequirement::create(type.format, 8);
  // Starts from the cast helper and replaces each field to describe a Gelu on value 1 producing
  // value 2.
  MidOperation gelu = operation_of(40);
  gelu.source = graph::OperationId{2};
  gelu.inputs = {MidValueId::from_index(1)};
  gelu.results = {MidValueId::from_index(2)};
  gelu.kind = mid_operation_kind::Operator{mid_operator::Gelu{}};
  // deferred_inputs holds one entry per input, so the single input gets a single nullopt.
  gelu.operator_plan = OperatorPlan{
      .operator_ = mid_operator::Gelu{},
      .dispatch =
          operator_dispatch::Pointwise{tile_kernel_spec::Gelu{}, PointwiseInputMapping::TileLocal},
      .requirements = {{requirement}, requirement, output_aliasing::Fresh{}, {}},
      .exchange = {},
      .deferred_output = std::nullopt,
      .deferred_inputs = {std::nullopt},
  };
  // A loop of 3 iterations whose one carried input enters the body as argument MidValueId(1) and
  // is yielded back as MidValueId(2).
  const MidRepeat repeat{
      .count = 3,
      .carried_inputs = 1,
      .invariant_inputs = 0,
      .iterated_inputs = {},
      .body = MidRegion{.arguments = {MidValueId::from_index(1)},
                        .operations = {gelu},
                        .yields = {MidValueId::from_index(2)},
                        .estimated_cycles = 40,
                        .peak_memory = {}},
  };
  const std::string text = render(MidOperationKind{mid_operation_kind::Repeat{repeat}});
  // Only the prefix and suffix are pinned, leaving the nested requirements text unchecked. On
  // failure the whole text is printed.
  EXPECT_TRUE(text.starts_with("Repeat(MidRepeat { count: 3, carried_inputs: 1, "
                               "invariant_inputs: 0, iterated_inputs: [], body: MidRegion { "
                               "arguments: [MidValueId(1)], operations: [MidOperation { "
                               "source: Some(OperationId(2)), inputs: [MidValueId(1)], results: "
                               "[MidValueId(2)], kind: Operator(Gelu), operator_plan: "
                               "Some(OperatorPlan { operator: Gelu, dispatch: Pointwise { "
                               "kernel: Gelu, input_mapping: TileLocal }, requirements: "))
      << text;
  // Default peaks render with every field at 0, which also fixes the field order of MemoryPeaks.
  EXPECT_TRUE(text.ends_with("estimated_cycles: 40, peak_memory: MemoryPeaks { standard: 0, "
                             "interleaved: 0, total: 0, exchange_rows: 0, "
                             "maximum_standard_allocation: 0, standard_contiguous_overflow: 0 "
                             "} } })"))
      << text;
}

// Deferred plans and conversion plans render their fields in declaration order, with transforms
// shown as Name(argument).
TEST(Plans, DerivedRenderings) {
  EXPECT_EQ(render(DeferredOutputPlan{0, deferred_transform::SplitLastAxisIntoLeading{4}, 900}),
            "DeferredOutputPlan { source_input: 0, transform: SplitLastAxisIntoLeading(4), "
            "unfused_cycles: 900 }");
  EXPECT_EQ(render(DeferredInputPlan{MidValueId::from_index(5), MidValueId::from_index(3),
                                     deferred_transform::SplitLastAxisIntoLeading{2}}),
            "DeferredInputPlan { producer: MidValueId(5), source: MidValueId(3), transform: "
            "SplitLastAxisIntoLeading(2) }");
  // A local cast from F32 to F8E4M3(-2), with input and output both sharded by rows over 2 tiles
  // at alignment 8.
  const ConversionPlan cast{
      tile_kernel_spec::Cast{precision::F32{}, precision::F8E4M3{-2}},
      OperandRequirement::create({precision::F32{}, Layout::row_sharded(2)}, 8),
      OperandRequirement::create({precision::F8E4M3{-2}, Layout::row_sharded(2)}, 8),
      ConversionStrategy::LocalKernel};
  const std::string text = render(cast);
  // The operand formats in the middle are left unchecked, and only the kernel and strategy ends
  // are compared.
  EXPECT_TRUE(text.starts_with("ConversionPlan { kernel: Cast { from: F32, to: F8E4M3(-2) }, "
                               "input: OperandRequirement { format: TensorFormat { "))
      << text;
  EXPECT_TRUE(text.ends_with("strategy: LocalKernel }")) << text;
}

} // namespace
} // namespace tavix_codegen::mid
