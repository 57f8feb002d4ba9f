// Operand requirements, aliasing and memory-relation checks, operator candidates and the
// orderings of the format records.
#include <gtest/gtest.h>

#include "tavix_codegen/mid/operator_candidate.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::mid {
namespace {

using graph::TensorShape;

// Wraps a layout into an F16 format, the precision most tests here use.
TensorFormat f16(Layout layout) {
  return TensorFormat{precision::F16{}, std::move(layout)};
}

// create fills access tail 0, Direct staging and Complete materialization. Because plain is const,
// each with_ call returns a changed copy and can be chained.
TEST(OperandRequirement, CreateAndWithMethods) {
  const TensorFormat format = f16(Layout::row_sharded(4));
  const OperandRequirement plain = OperandRequirement::create(format, 32);
  EXPECT_EQ(plain, (OperandRequirement{format, 32, 0, LocalOperandStaging::Direct,
                                       OperandMaterialization::Complete}));
  const OperandRequirement chained =
      plain.with_access_tail(64).with_local_staging(LocalOperandStaging::MatchRemote);
  EXPECT_EQ(chained, (OperandRequirement{format, 32, 64, LocalOperandStaging::MatchRemote,
                                         OperandMaterialization::Complete}));
  EXPECT_EQ(plain.with_materialization(OperandMaterialization::DispatchSlices).materialization,
            OperandMaterialization::DispatchSlices);
}

// Alignment must be a nonzero power of two. 0 and 3 fail, and so does 24 even though it is a
// multiple of 8, while 1, 8 and 2^31 pass.
TEST(OperandRequirement, ValidNeedsAPowerOfTwoAndAFittingLayout) {
  const TensorShape shape{8, 64};
  const TensorFormat fitting = f16(Layout::row_sharded(4));
  for (const std::uint32_t alignment : {0u, 3u, 24u})
    EXPECT_FALSE(valid_requirement(OperandRequirement::create(fitting, alignment), shape))
        << alignment;
  for (const std::uint32_t alignment : {1u, 8u, 0x80000000u})
    EXPECT_TRUE(valid_requirement(OperandRequirement::create(fitting, alignment), shape))
        << alignment;
  // Heads are the third axis from the end, which a matrix does not have.
  EXPECT_FALSE(
      valid_requirement(OperandRequirement::create(f16(Layout::head_sharded(4)), 8), shape));
}

// Input{i} is valid only when i is less than the input count. Output needs no inputs, so it passes
// with a count of 0.
TEST(MemoryOperand, InputsMustExist) {
  EXPECT_TRUE(valid_memory_operand(memory_operand::Output{}, 0));
  EXPECT_TRUE(valid_memory_operand(memory_operand::Input{1}, 2));
  EXPECT_FALSE(valid_memory_operand(memory_operand::Input{2}, 2));
}

// alias_compatible takes an input index, the input requirements, the input types, the output
// requirement and the output shape.
TEST(AliasCompatible, SameShapeAndSameFormat) {
  const TensorFormat row = f16(Layout::row_sharded(4));
  const TensorFormat panel = f16(Layout::panel_left(64, 4));
  const std::vector<OperandRequirement> requirements{OperandRequirement::create(row, 8),
                                                     OperandRequirement::create(panel, 8)};
  const std::vector<TensorType> inputs{TensorType::create({8, 64}, precision::F16{}, row.layout),
                                       TensorType::create({8, 64}, precision::F16{}, panel.layout)};
  const OperandRequirement output = OperandRequirement::create(row, 16);
  // Input 0 matches the output's format and shape, and passes although its alignment is 8 and the
  // output's is 16.
  EXPECT_TRUE(alias_compatible(0, requirements, inputs, output, {8, 64}));
  // An 8×32 output shape differs from the 8×64 input, so aliasing is refused.
  EXPECT_FALSE(alias_compatible(0, requirements, inputs, output, {8, 32}));
  // Input 1 is a panel format while the output is row-sharded.
  EXPECT_FALSE(alias_compatible(1, requirements, inputs, output, {8, 64}));
  // Index 2 is past the two inputs.
  EXPECT_FALSE(alias_compatible(2, requirements, inputs, output, {8, 64}));
  // The requirements and output agree on the panel format, but the types span holds only input 0,
  // so input 1 has no type and is refused.
  EXPECT_FALSE(alias_compatible(1, requirements, std::span(inputs).first(1),
                                OperandRequirement::create(panel, 8), {8, 64}));
}

// A fresh candidate gets the operator's default dispatch, a Concrete format policy, Fresh output
// aliasing and no memory relations.
TEST(OperatorCandidate, CreateAndWithMethods) {
  const OperandRequirement requirement = OperandRequirement::create(f16(Layout::row_sharded(2)), 8);
  const OperatorCandidate candidate =
      OperatorCandidate::create(mid_operator::Gelu{}, {requirement}, requirement);
  EXPECT_EQ(candidate.dispatch, default_dispatch(mid_operator::Gelu{}));
  EXPECT_EQ(candidate.format_policy, OperatorFormatPolicy{operator_format_policy::Concrete{}});
  EXPECT_EQ(candidate.output_aliasing, OutputAliasing{output_aliasing::Fresh{}});
  EXPECT_TRUE(candidate.memory_relations.empty());

  const MemoryRelation relation =
      memory_relation::DistinctElements{{memory_operand::Output{}, memory_operand::Input{0}}};
  // with_memory_relation appends without removing duplicates, so applying the same relation twice
  // stores it twice. with_preserved_input_layout replaces the format policy.
  const OperatorCandidate adapted = candidate.with_dispatch(operator_dispatch::SplitHeads{})
                                        .with_output_aliasing(output_aliasing::MayAliasInputs{{0}})
                                        .with_memory_relation(relation)
                                        .with_memory_relation(relation)
                                        .with_preserved_input_layout(0);
  EXPECT_EQ(adapted.dispatch, OperatorDispatch{operator_dispatch::SplitHeads{}});
  EXPECT_EQ(adapted.output_aliasing, OutputAliasing{output_aliasing::MayAliasInputs{{0}}});
  EXPECT_EQ(adapted.memory_relations, (std::vector{relation, relation}));
  EXPECT_EQ(adapted.format_policy,
            OperatorFormatPolicy{operator_format_policy::PreserveInputLayout{0}});
  // The with_ chain leaves the inputs as they were.
  EXPECT_EQ(adapted.inputs, candidate.inputs);
  // The original stays unchanged, so it now compares unequal to the adapted copy.
  EXPECT_NE(adapted, candidate);
  EXPECT_TRUE(tavix_platform::render(candidate).starts_with(
      "OperatorCandidate { operator: Gelu, dispatch: Pointwise { kernel: Gelu, "));
}

// Formats compare by precision then layout; layouts by order, tiling, memory class; tilings by
// tile count, replicas, then axes; tensor types by shape then format.
TEST(Orderings, FollowTheDeclaredOrder) {
  const Layout row = Layout::row_sharded(4);
  const Layout block = Layout::block_major_matrix(64, 4);
  const Layout panel = Layout::panel_left(64, 4);
  // Row sharding orders before block-major, which orders before panel.
  EXPECT_LT(row, block);
  EXPECT_LT(block, panel);
  EXPECT_LT(Layout::panel_left(64, 4), Layout::panel_output(4));
  // For the same panel kind, 4 tiles orders before 8.
  EXPECT_LT(Layout::panel_left(64, 4), Layout::panel_left(64, 8));
  EXPECT_LT(Layout::panel_left_result(4), Layout::panel_output(4)) << "Left before Output";
  Layout interleaved = row;
  interleaved.memory_class = MemoryClass::Tavix21Interleaved;
  // The same layout in interleaved memory orders after standard.
  EXPECT_LT(row, interleaved);

  // Axis kinds compare before their payloads: any FromStart is less than any FromEnd, which is
  // less than Linear.
  EXPECT_LT(TensorAxis{tensor_axis::FromStart{9}}, TensorAxis{tensor_axis::FromEnd{0}});
  EXPECT_LT(TensorAxis{tensor_axis::FromEnd{9}}, TensorAxis{tensor_axis::Linear{}});
  const AxisTiling plain = AxisTiling::create(tensor_axis::FromEnd{1}, 2, 1, Padding::Reject);
  EXPECT_LT(plain, plain.with_tile_stride(0)) << "an absent stride orders first";
  // Reject padding orders before Zero padding.
  EXPECT_LT(plain, AxisTiling::create(tensor_axis::FromEnd{1}, 2, 1, Padding::Zero));
  // Tile count decides first, so 2 tiles with 9 replicas order before 3 tiles with 1 replica.
  EXPECT_LT((TensorTiling{2, 9, {}}), (TensorTiling{3, 1, {}}));
  // With equal counts, an empty axis list orders before a non-empty one.
  EXPECT_LT((TensorTiling{2, 1, {}}), (TensorTiling{2, 1, {plain}}));

  // Precision decides before layout: F8E4M3(100) with a panel layout orders before F16 with row
  // sharding.
  EXPECT_LT((TensorFormat{precision::F8E4M3{100}, panel}), (TensorFormat{precision::F16{}, row}));
  EXPECT_LT((TensorFormat{precision::F16{}, row}), (TensorFormat{precision::F16{}, panel}));
  // Shape decides before format, so {4,8} orders before {4,9} although F32 would follow F16.
  EXPECT_LT(TensorType::create({4, 8}, precision::F32{}, row),
            TensorType::create({4, 9}, precision::F16{}, row));
  // With equal shapes the format decides, and its precision beats the panel-after-row layout
  // order.
  EXPECT_LT(TensorType::create({4, 8}, precision::F16{}, panel),
            TensorType::create({4, 8}, precision::F32{}, row));
}

TEST(Hashing, ConsistentWithEquality) {
  const std::hash<Layout> hash;
  // The grid form with these arguments hashes like panel_left(64, 4), as equal layouts must.
  EXPECT_EQ(hash(Layout::panel_left_grid(64, 4, 4, 1, GridOrder::RowsFast)),
            hash(Layout::panel_left(64, 4)));
  EXPECT_NE(hash(Layout::panel_left(64, 4)), hash(Layout::panel_left_result(4)));
  EXPECT_NE(hash(Layout::panel_output(4)), hash(Layout::panel_left_result(4)));
  // Transposed and plain block-major storage with identical sizes hash differently.
  EXPECT_NE(hash(Layout::block_major_matrix_storage(64, 64, 2, 2, 1, MemoryClass::Tavix21Standard)),
            hash(Layout::transposed_block_major_matrix_storage(64, 64, 2, 2, 1,
                                                               MemoryClass::Tavix21Standard)));
}

} // namespace
} // namespace tavix_codegen::mid
