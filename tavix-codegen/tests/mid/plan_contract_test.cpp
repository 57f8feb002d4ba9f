// The plan contract: each error and the order in which the checks run, the pairings of
// operators and dispatches, the matrix-product geometry, the support test of a candidate and
// the shard measures.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_codegen/mid/plan_contract.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::mid {
namespace {

using graph::TensorShape;
using testing::panel;
using Result = std::expected<void, OperatorPlanError>;
using enum OperatorPlanError;

// Pins down, through gtest cases, how an operator plan is validated, when a candidate is
// supported, and what the shard measures return. Operation pairs an operator and a dispatch with
// concrete input and output types, builds a plan through plan_of and calls its validate. Mutation
// and expect_mutations copy one valid base operation, apply a single change and compare the result
// with the error of the first check that change should break, which fixes the order of the checks.
// OperatorCandidate::supports and the free shard functions are exercised on their own, reusing the
// same layout and tensor builders; VALID is the success value every expectation compares against.
const Result VALID{};

// Wraps one plan error in std::unexpected so an expectation can compare it directly with the
// std::expected that validate returns.
[[nodiscard]] Result error(OperatorPlanError plan_error) {
  return std::unexpected(plan_error);
}

// Used only in failure messages, so that expect_mutations can print both the result it got and the
// one it expected as readable text.
std::string describe(const Result& result) {
  return result ? "valid" : tavix_platform::render(result.error());
}

// Axes are counted from the end. In a matrix, FromEnd{2} is the rows and axis 0, while FromEnd{1}
// is the columns. So split(ROW_AXIS, ...) never cuts the columns of [4, 192] in the extent test
// further down.
const TensorAxis ROW_AXIS = tensor_axis::FromEnd{2};
const TensorAxis COLUMNS = tensor_axis::FromEnd{1};

// One axis tiling: the axis is cut into `partitions` shards of whole `block`-element blocks.
// Reject is the default; Zero is passed wherever the extent is not a whole number of blocks, such
// as 100 columns in blocks of 64.
AxisTiling split(TensorAxis axis, std::uint16_t partitions, std::uint32_t block,
                 Padding padding = Padding::Reject) {
  return AxisTiling::create(std::move(axis), partitions, block, padding);
}

// Builds a layout from an order, a tile count and explicit axis tilings. The memory class is
// standard unless a caller passes another, as parallel_output does with the interleaved class.
Layout layout_of(ElementOrder order, std::uint16_t tiles, std::vector<AxisTiling> axes,
                 MemoryClass memory_class = MemoryClass::Tavix21Standard) {
  return Layout{std::move(order), TensorTiling{tiles, 1, std::move(axes)}, memory_class};
}

// The precision defaults to F16; matrix-product outputs and the mixed-format cases pass F32
// explicitly.
TensorType tensor(TensorShape shape, Layout layout, Precision precision = precision::F16{}) {
  return TensorType::create(std::move(shape), precision, std::move(layout));
}

// A plan whose requirements are the operands' formats; the contract only counts them.
OperatorPlan plan_of(MidOperator op, OperatorDispatch dispatch, std::size_t input_requirements) {
  // The single requirement is copied once per input. A count that differs from the inputs later
  // passed to validate is reported as OperandArity before anything else, as the first test shows
  // with two requirements for one input.
  const OperandRequirement requirement =
      OperandRequirement::create({precision::F16{}, Layout::row_sharded(4)}, 8);
  // The output is fresh, with no exchange and no deferred output. deferred_inputs gets one empty
  // slot per requirement, so its length always matches the requirement count.
  return OperatorPlan{
      .operator_ = std::move(op),
      .dispatch = std::move(dispatch),
      .requirements = {std::vector(input_requirements, requirement),
                       requirement,
                       output_aliasing::Fresh{},
                       {}},
      .exchange = {},
      .deferred_output = std::nullopt,
      .deferred_inputs = std::vector<std::optional<DeferredInputPlan>>(input_requirements),
  };
}

// The operation under test, edited field by field by the cases. Because validate sizes the plan's
// requirements from inputs.size(), any OperandArity it reports comes from the operator's own
// operand count, as with two SplitHeads inputs or a third GEMM operand.
struct Operation {
  MidOperator op;
  OperatorDispatch dispatch;
  std::vector<TensorType> inputs;
  TensorType output;

  [[nodiscard]] Result validate() const {
    return plan_of(op, dispatch, inputs.size()).validate(inputs, output);
  }
};

// ---- Operand count, empty output shards and the pairings --------------------------------------

const TensorType ROWS_8x16 = tensor({8, 16}, Layout::row_sharded(4));

// The baseline valid pointwise operation: one input equal to the output, 8 rows over 4 tiles (2
// rows each), with a tile-local Gelu kernel. Tests copy it and replace one field.
Operation gelu() {
  return {mid_operator::Gelu{},
          operator_dispatch::Pointwise{tile_kernel_spec::Gelu{}, PointwiseInputMapping::TileLocal},
          {ROWS_8x16},
          ROWS_8x16};
}

// No transposes, and F32 accumulation. F32 multiply is the default because normal_gemm's output is
// in Output panels, which the multiply-precision test pairs with F32.
mid_operator::Gemm gemm_operator(Precision multiply = precision::F32{}) {
  return mid_operator::Gemm{{}, std::move(multiply), AccumulationPrecision::F32};
}

// Takes the BlockedGemm alternative of the default dispatch. std::get throws
// std::bad_variant_access if default_dispatch returns another alternative for this operator.
operator_dispatch::BlockedGemm gemm_dispatch(const mid_operator::Gemm& op) {
  return std::get<operator_dispatch::BlockedGemm>(default_dispatch(op));
}

// Gives every pairing two requirements for one input, paired with an output of 3 rows over 4
// tiles. That output breaks the empty-shard check, and the last pairing breaks the pairing check
// as well, yet OperandArity is expected in each case.
TEST(PlanContract, InputRequirementCountComesFirst) {
  const std::pair<MidOperator, OperatorDispatch> pairings[] = {
      {gemm_operator(), gemm_dispatch(gemm_operator())},
      {mid_operator::Gelu{}, gelu().dispatch},
      {mid_operator::SplitHeads{{2}}, operator_dispatch::SplitHeads{}},
      // Not even a pairing.
      {mid_operator::Add{}, operator_dispatch::SplitHeads{}},
  };
  // The output would also fail the empty-shard check under every dispatch but the pointwise one.
  const TensorType empty_output = tensor({3, 16}, Layout::row_sharded(4));
  for (const auto& [op, dispatch] : pairings) {
    const OperatorPlan plan = plan_of(op, dispatch, 2);
    EXPECT_EQ(plan.validate(std::vector{ROWS_8x16}, empty_output), error(OperandArity))
        << tavix_platform::render(op);
  }
}

// An empty output shard is an error for the GEMM and SplitHeads dispatches but not for pointwise.
// three_rows leaves one tile with 0 rows, and unfit asks for a head axis that a rank-2 tensor
// lacks.
TEST(PlanContract, EmptyOutputShardsOnlyUnderRejectingDispatches) {
  // Four tiles over three rows: one tile holds nothing.
  const TensorType three_rows = tensor({3, 16}, Layout::row_sharded(4));
  // Heads are the third axis from the end, which a matrix does not have.
  const TensorType unfit = tensor({8, 16}, Layout::head_sharded(4));

  for (const TensorType& output : {three_rows, unfit}) {
    Operation pointwise = gelu();
    pointwise.inputs = {output};
    pointwise.output = output;
    EXPECT_EQ(pointwise.validate(), VALID) << tavix_platform::render(output);

    // Transposes and kernels that are wrong as well: the output is checked before them.
    mid_operator::Gemm op = gemm_operator();
    // Setting both transposes alone would give UnsupportedGemmLayout, and the Gelu initialize
    // kernel alone would give DispatchMismatch. Expecting EmptyOutputShard shows the output check
    // runs before both.
    op.options = {true, true};
    operator_dispatch::BlockedGemm dispatch = gemm_dispatch(op);
    dispatch.initialize = tile_kernel_spec::Gelu{};
    const Operation gemm{op, dispatch, {ROWS_8x16, ROWS_8x16}, output};
    EXPECT_EQ(gemm.validate(), error(EmptyOutputShard));

    // The SplitHeads input is rank 2, which the flat case later shows is InvalidBlocking;
    // EmptyOutputShard still wins here.
    const Operation split{
        mid_operator::SplitHeads{{2}}, operator_dispatch::SplitHeads{}, {ROWS_8x16}, output};
    EXPECT_EQ(split.validate(), error(EmptyOutputShard));
  }
}

// Each case is a mismatch: a pointwise kernel must be the operator's own kernel, and GEMM,
// attention and SplitHeads dispatches belong to their own operators only.
TEST(PlanContract, UnpairedOperatorsAndDispatchesMismatch) {
  const auto pointwise = [](TileKernelSpec kernel) -> OperatorDispatch {
    return operator_dispatch::Pointwise{std::move(kernel), PointwiseInputMapping::TileLocal};
  };
  const mid_operator::FlashAttention attention{{}, AccumulationPrecision::F32};
  const std::pair<MidOperator, OperatorDispatch> cases[] = {
      {gemm_operator(), pointwise(tile_kernel_spec::Gelu{})},
      {mid_operator::Gelu{}, pointwise(tile_kernel_spec::Add{})},
      {mid_operator::Add{}, pointwise(tile_kernel_spec::Gelu{})},
      {mid_operator::Gelu{}, gemm_dispatch(gemm_operator())},
      {mid_operator::SplitHeads{{2}}, pointwise(tile_kernel_spec::Gelu{})},
      {attention, operator_dispatch::SplitHeads{}},
      {attention, pointwise(tile_kernel_spec::Gelu{})},
      {mid_operator::Gelu{},
       operator_dispatch::BlockedAttention{tile_kernel_spec::Gelu{}, tile_kernel_spec::Gelu{}, 64,
                                           64, 64, 64}},
  };
  // GEMM and attention get one input here though they take two and three. DispatchMismatch is
  // still expected, so the pairing check runs before the operator's own operand count.
  for (const auto& [op, dispatch] : cases) {
    const Operation operation{op, dispatch, {ROWS_8x16}, ROWS_8x16};
    EXPECT_EQ(operation.validate(), error(DispatchMismatch))
        << tavix_platform::render(op) << " with " << tavix_platform::render(dispatch);
  }
}

// Pointwise inputs must lie on the output's tile group. Moving the input from 4 tiles to 2 gives
// IncompatibleTileGroups.
TEST(PlanContract, PointwiseOperandsShareTheOutputTileGroup) {
  EXPECT_EQ(gelu().validate(), VALID);
  Operation moved = gelu();
  moved.inputs = {tensor({8, 16}, Layout::row_sharded(2))};
  EXPECT_EQ(moved.validate(), error(IncompatibleTileGroups));

  const OperatorDispatch add_dispatch = default_dispatch(mid_operator::Add{});
  // Formats and shapes beyond the tile count are not examined.
  const TensorType broadcast_row =
      tensor({1, 16}, Layout::row_major(TensorTiling::replicated(4)), precision::F32{});
  const Operation add{mid_operator::Add{}, add_dispatch, {ROWS_8x16, broadcast_row}, ROWS_8x16};
  EXPECT_EQ(add.validate(), VALID);
  // The second input on 8 tiles against an output on 4 is rejected, though its shape and precision
  // equal the output's.
  const Operation add_elsewhere{mid_operator::Add{},
                                add_dispatch,
                                {ROWS_8x16, tensor({8, 16}, Layout::row_sharded(8))},
                                ROWS_8x16};
  EXPECT_EQ(add_elsewhere.validate(), error(IncompatibleTileGroups));
}

TEST(PlanContract, OperandsStoreEveryPieceInTheirOrders) {
  // The README's GELU between two products, tile-local in the product's panels: on two tiles
  // every run is whole rows; on three the runs end inside a row, 44 columns into it.
  const auto tile_local_gelu = [](std::uint16_t tiles, ElementOrder order) {
    // The tensor [1, 64, 128] has 8192 elements in grains of 4. Two tiles give runs of 4096, which
    // is exactly 32 rows. Three tiles split 2048 grains as 683, 683 and 682, so the first run is
    // 2732 elements: 21 rows plus 44.
    const TensorType hidden =
        tensor({1, 64, 128}, Layout{std::move(order), TensorTiling::linear(tiles, 4),
                                    MemoryClass::Tavix21Standard});
    Operation operation = gelu();
    operation.inputs = {hidden};
    operation.output = hidden;
    return operation;
  };
  EXPECT_EQ(tile_local_gelu(2, panel(PanelOrder::Left)).validate(), VALID);
  EXPECT_EQ(tile_local_gelu(3, panel(PanelOrder::Left)).validate(), error(InvalidBlocking));
  // Row-major order accepts runs that end anywhere, so the same three-tile cut is valid there.
  EXPECT_EQ(tile_local_gelu(3, element_order::RowMajor{}).validate(), VALID);

  // The tile groups are judged first.
  Operation moved = tile_local_gelu(3, panel(PanelOrder::Left));
  moved.output = tensor({1, 64, 128}, Layout::logical_linear(2, 4));
  EXPECT_EQ(moved.validate(), error(IncompatibleTileGroups));
}

// Two heads split the 32 columns of [1, 8, 32] into [2, 8, 16].
TEST(PlanContract, SplitHeads) {
  const TensorType input = tensor({1, 8, 32}, Layout::row_sharded(4));
  const TensorType output = tensor({2, 8, 16}, Layout::row_sharded(4));
  const Operation split{
      mid_operator::SplitHeads{{2}}, operator_dispatch::SplitHeads{}, {input}, output};
  EXPECT_EQ(split.validate(), VALID);

  // Layouts, tile counts and the head count are not examined.
  Operation elsewhere = split;
  // The input moves to one tile and the head count becomes 5, which contradicts the shapes, yet
  // the plan still passes.
  elsewhere.inputs = {tensor({1, 8, 32}, Layout::head_sharded(1))};
  elsewhere.op = mid_operator::SplitHeads{{5}};
  EXPECT_EQ(elsewhere.validate(), VALID);

  Operation widened = split;
  // The output precision differs from the input's F16, and the error is InvalidBlocking, not a
  // tile-group or pairing error.
  widened.output = tensor({2, 8, 16}, Layout::row_sharded(4), precision::F32{});
  EXPECT_EQ(widened.validate(), error(InvalidBlocking));
  Operation flat = split;
  flat.inputs = {tensor({8, 32}, Layout::row_sharded(4))};
  // A rank-2 input has no axis to split heads from.
  EXPECT_EQ(flat.validate(), error(InvalidBlocking));
  Operation two = split;
  two.inputs = {input, input};
  EXPECT_EQ(two.validate(), error(OperandArity));
}

// ---- Matrix products ---------------------------------------------------------------------------

// [8, 128] x [128, 256] on 4 tiles, rows of the activations and columns of the weights split.
Operation normal_gemm() {
  // The left is in Left panels with an inner block of 64, the right is block-major, and the F32
  // result is in Output panels. All three lie on 4 tiles.
  const mid_operator::Gemm op = gemm_operator();
  return {op,
          gemm_dispatch(op),
          {tensor({8, 128}, Layout::panel_left(64, 4)),
           tensor({128, 256}, Layout::block_major_matrix(64, 4))},
          tensor({8, 256}, Layout::panel_output(4), precision::F32{})};
}

// Returns a reference so a mutation edits the copied operation in place. It throws
// std::bad_variant_access if the dispatch is not blocked.
operator_dispatch::BlockedGemm& blocked(Operation& operation) {
  return std::get<operator_dispatch::BlockedGemm>(operation.dispatch);
}

// Both kernels of a blocked GEMM are reached through this; it throws if the spec is not a matrix
// kernel.
tile_kernel_spec::Gemm& kernel(TileKernelSpec& spec) {
  return std::get<tile_kernel_spec::Gemm>(spec);
}

// The operator and both kernels get the same precision. A kernel multiply that differs from the
// operator's is a DispatchMismatch, so changing only the operator would fail before the check a
// test aims at.
void set_multiply(Operation& operation, Precision multiply) {
  std::get<mid_operator::Gemm>(operation.op).multiply = multiply;
  kernel(blocked(operation).initialize).multiply = multiply;
  kernel(blocked(operation).accumulate).multiply = multiply;
}

// The contract checks in a fixed order and reports the first check that fails: each mutation
// expects the error of the first check it breaks.
struct Mutation {
  // Printed when the expectation fails, to identify the case.
  std::string name;
  // Applied to a fresh copy of the base, so mutations never accumulate.
  std::function<void(Operation&)> apply;
  // The error of the earliest check the mutation breaks, or VALID.
  Result expected;
};

// ASSERT_EQ returns from this helper when the base itself is invalid, so no mutation is judged
// against a broken starting point.
void expect_mutations(const Operation& base, const std::vector<Mutation>& mutations) {
  ASSERT_EQ(base.validate(), VALID);
  for (const Mutation& mutation : mutations) {
    Operation operation = base;
    mutation.apply(operation);
    const Result result = operation.validate();
    EXPECT_EQ(result, mutation.expected) << mutation.name << ": got " << describe(result)
                                         << ", expected " << describe(mutation.expected);
  }
}

// Fixes the order of the checks for an output-stationary product. It runs arity, then the left's
// tile group against the output's, then orders and orientation, then the kernels, then block
// sizes, ranks and fit. Cases marked "too" break two checks and expect the earlier error.
TEST(GemmContract, OutputStationaryChecksInOrder) {
  // Only the initialize kernel is replaced; the accumulate kernel stays a matching matrix kernel.
  const auto wrong_kernels = [](Operation& operation) {
    blocked(operation).initialize = tile_kernel_spec::Gelu{};
  };
  expect_mutations(
      normal_gemm(),
      {
          {"a third operand", [](Operation& o) { o.inputs.push_back(o.inputs[0]); },
           error(OperandArity)},
          {"left on 8 tiles, right order wrong too",
           [](Operation& o) {
             // The left moves to 8 tiles and the right gets a panel order. IncompatibleTileGroups
             // wins over the order fault.
             o.inputs[0] = tensor({8, 128}, Layout::panel_left(64, 8));
             o.inputs[1].format.layout.order = panel(PanelOrder::Left);
           },
           error(IncompatibleTileGroups)},
          // Only the left's tile count is held against the output's; the right's shards are
          // measured below.
          {"right on 8 tiles",
           [](Operation& o) {
             o.inputs[1] = tensor({128, 256}, Layout::block_major_matrix(64, 8));
           },
           VALID},
          {"transposed left, kernels wrong too",
           [&](Operation& o) {
             // The transpose gives a layout error even with a non-matrix kernel, so layouts are
             // judged before kernels.
             std::get<mid_operator::Gemm>(o.op).options.transpose_left = true;
             wrong_kernels(o);
           },
           error(UnsupportedGemmLayout)},
          {"transposed right",
           [](Operation& o) { std::get<mid_operator::Gemm>(o.op).options.transpose_right = true; },
           error(UnsupportedGemmLayout)},
          {"row-major left",
           [](Operation& o) { o.inputs[0].format.layout.order = element_order::RowMajor{}; },
           error(UnsupportedGemmLayout)},
          {"transposed block-major right",
           [](Operation& o) {
             // Transposed blocks are not accepted for the right of a normal-orientation product.
             o.inputs[1].format.layout.order =
                 element_order::BlockMajor{block_major_order::TransposedMatrix{64, 16}};
           },
           error(UnsupportedGemmLayout)},
          {"other weight blocks",
           [](Operation& o) {
             // A right in 32 x 32 blocks still passes, so the right's block dimensions are not
             // held against the dispatch here.
             o.inputs[1].format.layout.order =
                 element_order::BlockMajor{block_major_order::Matrix{32, 32}};
           },
           VALID},
          {"orders of a swapped product",
           [](Operation& o) { blocked(o).orientation = GemmOrientation::Swapped; },
           error(UnsupportedGemmLayout)},
          {"initialize kernel is no matrix kernel, orders wrong too",
           [&](Operation& o) {
             wrong_kernels(o);
             o.inputs[0].format.layout.order = element_order::RowMajor{};
           },
           error(UnsupportedGemmLayout)},
          {"initialize kernel is no matrix kernel", wrong_kernels, error(DispatchMismatch)},
          {"initialize kernel accumulates",
           [](Operation& o) { kernel(blocked(o).initialize).mode = GemmKernelMode::Accumulate; },
           error(DispatchMismatch)},
          {"accumulate kernel initializes",
           [](Operation& o) { kernel(blocked(o).accumulate).mode = GemmKernelMode::Initialize; },
           error(DispatchMismatch)},
          {"kernel multiplies in F16",
           [](Operation& o) { kernel(blocked(o).accumulate).multiply = precision::F16{}; },
           error(DispatchMismatch)},
          {"kernel accumulates in F16",
           [](Operation& o) {
             kernel(blocked(o).initialize).accumulate = AccumulationPrecision::F16;
           },
           error(DispatchMismatch)},
          {"kernel inner block differs",
           [](Operation& o) { kernel(blocked(o).accumulate).inner_block = 32; },
           error(DispatchMismatch)},
          {"kernel output columns differ",
           [](Operation& o) { kernel(blocked(o).initialize).output_columns = 128; },
           error(DispatchMismatch)},
          {"weights from interleaved memory",
           [](Operation& o) {
             kernel(blocked(o).accumulate).weights = GemmWeightLoad::Interleaved;
           },
           VALID},
          {"inner block 0",
           [](Operation& o) {
             // The zero goes into the dispatch and both kernels together, so the kernels still
             // pair and the zero block itself is what fails.
             blocked(o).inner_block = 0;
             kernel(blocked(o).initialize).inner_block = 0;
             kernel(blocked(o).accumulate).inner_block = 0;
           },
           error(InvalidBlocking)},
          {"output column block 0",
           [](Operation& o) {
             blocked(o).output_column_block = 0;
             kernel(blocked(o).initialize).output_columns = 0;
             kernel(blocked(o).accumulate).output_columns = 0;
           },
           error(InvalidBlocking)},
          {"left of rank 1",
           [](Operation& o) {
             // A rank-1 left replicated over 4 tiles with no axis tiling. The failure is
             // InvalidBlocking, not a tile-group error.
             o.inputs[0] = tensor({128}, layout_of(panel(PanelOrder::Left), 4, {}));
             o.inputs[0].format.layout.tiling.replicas = 4;
           },
           error(InvalidBlocking)},
          // Outside what the graph can produce; reported as a blocking fault.
          {"right of rank 1",
           [](Operation& o) {
             o.inputs[1] =
                 tensor({128}, Layout{element_order::BlockMajor{block_major_order::Matrix{64, 16}},
                                      TensorTiling::replicated(4), MemoryClass::Tavix21Standard});
           },
           error(InvalidBlocking)},
          {"left layout does not fit",
           [](Operation& o) { o.inputs[0].format.layout.tiling.axes[0] = split(ROW_AXIS, 4, 3); },
           error(InvalidBlocking)},
          {"inner extent not a multiple of the inner block",
           [](Operation& o) {
             // The left's layout uses blocks of 32, but the dispatch's inner block stays 64, and
             // 96 is no multiple of 64.
             o.inputs[0] = tensor({8, 96}, Layout::panel_left(32, 4));
           },
           error(InvalidBlocking)},
      });
}

// The output panel order must follow the multiply precision: F16 products write Left panels, while
// F32 and F8E4M3 products write Output panels.
TEST(GemmContract, OutputOrderFollowsTheMultiplyPrecision) {
  struct Case {
    Precision multiply;
    PanelOrder output;
    Result expected;
  };
  const Case cases[] = {
      {precision::F16{}, PanelOrder::Left, VALID},
      {precision::F16{}, PanelOrder::Output, error(UnsupportedGemmLayout)},
      {precision::F32{}, PanelOrder::Output, VALID},
      {precision::F32{}, PanelOrder::Left, error(UnsupportedGemmLayout)},
      {precision::F8E4M3{3}, PanelOrder::Output, VALID},
      {precision::F8E4M3{-5}, PanelOrder::Left, error(UnsupportedGemmLayout)},
  };
  for (const Case& c : cases) {
    Operation operation = normal_gemm();
    // Keeps the operator and kernels in step so that only the output order decides the outcome.
    set_multiply(operation, c.multiply);
    operation.output.format.layout.order = panel(c.output);
    EXPECT_EQ(operation.validate(), c.expected)
        << tavix_platform::render(c.multiply) << " into " << tavix_platform::render(c.output);
  }
}

// Output column block 64 and column tilings in blocks of 1, so only the partitions cut the
// columns.
TEST(GemmContract, OutputStationaryColumnShardsHoldWholeColumnBlocks) {
  // The left follows the output's partition count so the tile groups agree. Each column shard is
  // columns / partitions wide: 192 / 3 = 64 is one block, while 128 / 4 = 32 fails on the output
  // and 128 / 4 fails on the right as well.
  const auto product = [](std::uint32_t output_columns, std::uint16_t output_partitions,
                          std::uint16_t right_partitions) {
    Operation operation = normal_gemm();
    operation.inputs[0] = tensor({8, 128}, Layout::panel_left(64, output_partitions));
    operation.inputs[1] =
        tensor({128, output_columns},
               layout_of(element_order::BlockMajor{block_major_order::Matrix{64, 16}},
                         right_partitions, {split(COLUMNS, right_partitions, 1)}));
    operation.output = tensor({8, output_columns},
                              layout_of(panel(PanelOrder::Output), output_partitions,
                                        {split(COLUMNS, output_partitions, 1)}),
                              precision::F32{});
    return operation.validate();
  };
  EXPECT_EQ(product(192, 3, 3), VALID);
  EXPECT_EQ(product(128, 4, 2), error(InvalidBlocking));
  EXPECT_EQ(product(128, 2, 4), error(InvalidBlocking));
  EXPECT_EQ(product(128, 2, 2), VALID);
  // 96 columns are no whole number of 64-column blocks, though each of 3 shards is 32 wide.
  EXPECT_EQ(product(96, 1, 1), error(InvalidBlocking));

  // Three 64-column blocks over two partitions: the exact shard is 96 wide, not whole blocks.
  Operation uneven = normal_gemm();
  uneven.inputs[0] = tensor({8, 128}, Layout::panel_left(64, 2));
  uneven.inputs[1] = tensor({128, 192}, Layout::block_major_matrix(64, 2));
  // The largest shard would be 128, two whole blocks. Failing here shows the check uses the exact
  // extent, 192 / 2 = 96.
  uneven.output = tensor(
      {8, 192}, layout_of(panel(PanelOrder::Output), 2, {split(COLUMNS, 2, 64, Padding::Zero)}),
      precision::F32{});
  EXPECT_EQ(uneven.validate(), error(InvalidBlocking));
}

TEST(GemmContract, GridPlansNeedElementsOnEveryTile) {
  // Weights split along their rows over 2 inner partitions of 64: 128 rows fill both.
  const auto with_inner_extent = [](std::uint32_t inner) {
    Operation operation = normal_gemm();
    // The left's inner extent keeps pace with the right's rows, and both remain multiples of the
    // inner block 64.
    operation.inputs[0] = tensor({8, inner}, Layout::panel_left(64, 4));
    operation.inputs[1] =
        tensor({inner, 256},
               Layout::block_major_matrix_storage(64, 64, 4, 2, 1, MemoryClass::Tavix21Standard));
    return operation.validate();
  };
  EXPECT_EQ(with_inner_extent(128), VALID);
  EXPECT_EQ(with_inner_extent(64), error(InvalidBlocking));

  // Without the grid, the same empty weight shard would pass: one inner partition is no grid.
  Operation unsplit = normal_gemm();
  // A 64-row right with a single inner partition: nothing is split along the inner axis, so no
  // shard is empty.
  unsplit.inputs[0] = tensor({8, 64}, Layout::panel_left(64, 4));
  unsplit.inputs[1] = tensor({64, 256}, Layout::block_major_matrix(64, 4));
  EXPECT_EQ(unsplit.validate(), VALID);

  // Activations copied to both columns of a 4 x 2 grid; three rows leave a row partition empty.
  const auto replicated_left = [](std::uint32_t rows) {
    Operation operation = normal_gemm();
    // The left is on 8 tiles arranged as 4 rows by 2 columns. Four rows give one per row
    // partition; three leave one partition without rows.
    operation.inputs[0] =
        tensor({rows, 128}, Layout::panel_left_grid(64, 8, 4, 2, GridOrder::ColumnsFast));
    operation.inputs[1] = tensor({128, 256}, Layout::block_major_matrix(64, 2));
    operation.output = tensor(
        {8, 256}, Layout::panel_output_grid(64, 8, 4, 2, GridOrder::ColumnsFast), precision::F32{});
    return operation.validate();
  };
  EXPECT_EQ(replicated_left(4), VALID);
  EXPECT_EQ(replicated_left(3), error(InvalidBlocking));
  // The same empty row partition without replicas is no grid and passes.
  Operation sharded_left = normal_gemm();
  sharded_left.inputs[0] = tensor({3, 128}, Layout::panel_left(64, 4));
  EXPECT_EQ(sharded_left.validate(), VALID);
}

// The transposed product on 4 tiles: transposed weights [256, 128] left, transposed
// activations [128, 8] right, the result [256, 8].
Operation swapped_gemm() {
  // The transposed weights on 4 tiles are the physical left. The activations are the right: their
  // 8 columns are split over 4 tiles, 2 each, and their 128 rows form one zero-padded partition in
  // blocks of 64.
  Operation operation = normal_gemm();
  blocked(operation).orientation = GemmOrientation::Swapped;
  operation.inputs = {
      tensor({256, 128}, Layout::transposed_block_major_matrix_storage(
                             64, 64, 4, 1, 1, MemoryClass::Tavix21Standard)),
      tensor({128, 8}, layout_of(panel(PanelOrder::TransposedLeft), 4,
                                 {split(COLUMNS, 4, 1), split(ROW_AXIS, 1, 64, Padding::Zero)})),
  };
  operation.output =
      tensor({256, 8}, Layout::panel_transposed_output_grid(64, 4, 4, 1, GridOrder::ColumnsFast),
             precision::F32{});
  return operation;
}

TEST(GemmContract, SwappedOrientation) {
  expect_mutations(
      swapped_gemm(),
      {
          {"left and right in normal orders",
           [](Operation& o) {
             o.inputs[0].format.layout.order = panel(PanelOrder::Left);
             o.inputs[1].format.layout.order =
                 element_order::BlockMajor{block_major_order::Matrix{64, 16}};
           },
           error(UnsupportedGemmLayout)},
          {"F16 into transposed output panels",
           [](Operation& o) { set_multiply(o, precision::F16{}); }, error(UnsupportedGemmLayout)},
          {"F16 into transposed left panels",
           [](Operation& o) {
             set_multiply(o, precision::F16{});
             o.output.format.layout.order = panel(PanelOrder::TransposedLeft);
           },
           VALID},
          // Input 1 is the physical left here; its inner axis is counted from its end.
          {"input 1 of rank 1",
           [](Operation& o) {
             o.inputs[1] =
                 tensor({128}, Layout{panel(PanelOrder::TransposedLeft),
                                      TensorTiling::replicated(4), MemoryClass::Tavix21Standard});
           },
           error(InvalidBlocking)},
          {"inner extent not a multiple of the inner block",
           [](Operation& o) {
             // Blocks of 32 in the layout, but the dispatch's inner block is 64, and 96 rows are
             // no multiple of 64.
             o.inputs[1] = tensor(
                 {96, 8}, layout_of(panel(PanelOrder::TransposedLeft), 4,
                                    {split(COLUMNS, 4, 1), split(ROW_AXIS, 1, 32, Padding::Zero)}));
           },
           error(InvalidBlocking)},
          {"weight column shards of 32",
           [](Operation& o) {
             // The weights' layout now cuts its shards 32 columns wide instead of 64, and that
             // alone is expected to fail.
             o.inputs[0] = tensor({128, 128}, Layout::transposed_block_major_matrix_storage(
                                                  64, 32, 4, 1, 1, MemoryClass::Tavix21Standard));
           },
           error(InvalidBlocking)},
      });
}

// Partial products on a 2 x 1 x 2 grid, reduced into 2 x 1 result tiles.
Operation parallel_gemm() {
  // The left is on the grid's 4 tiles, the right's 128 rows are split into 2 inner partitions of
  // 64, and the result is reduced onto 2 tiles.
  Operation operation = normal_gemm();
  blocked(operation).distribution =
      gemm_distribution::ParallelReduction{2, 1, 2, 1, 1, ReductionStaging::Complete};
  operation.inputs = {
      tensor({8, 128}, Layout::panel_left_parallel_grid(64, 4, 2, 1, 2)),
      tensor({128, 64},
             Layout::block_major_matrix_storage(64, 64, 1, 2, 1, MemoryClass::Tavix21Standard)),
  };
  operation.output = tensor({8, 64}, Layout::panel_output_grid(64, 2, 2, 1, GridOrder::ColumnsFast),
                            precision::F32{});
  return operation;
}

// Throws std::bad_variant_access unless the dispatch carries a parallel reduction.
gemm_distribution::ParallelReduction& grid(Operation& operation) {
  return std::get<gemm_distribution::ParallelReduction>(blocked(operation).distribution);
}

// A 2-tile F32 result in Output panels and interleaved memory; only the axis tilings vary between
// cases.
TensorType parallel_output(TensorShape shape, std::vector<AxisTiling> axes) {
  return tensor(
      std::move(shape),
      layout_of(panel(PanelOrder::Output), 2, std::move(axes), MemoryClass::Tavix21Interleaved),
      precision::F32{});
}

TEST(GemmContract, ParallelReductionGrid) {
  expect_mutations(
      parallel_gemm(),
      {
          // The left's tile count is the grid's, not the result's.
          {"left on other tiles than the output is the point of the grid", [](Operation&) {},
           VALID},
          {"inner partitions 1", [](Operation& o) { grid(o).inner_partitions = 1; },
           error(InvalidBlocking)},
          {"row partitions 0", [](Operation& o) { grid(o).row_partitions = 0; },
           error(InvalidBlocking)},
          {"column partitions 0", [](Operation& o) { grid(o).column_partitions = 0; },
           error(InvalidBlocking)},
          {"result row partitions 0", [](Operation& o) { grid(o).result_row_partitions = 0; },
           error(InvalidBlocking)},
          {"output on 4 tiles",
           [](Operation& o) {
             // Four result tiles do not match the grid's 2 x 1 result, so the output is rejected
             // even with its shape widened to match.
             o.output.format.layout =
                 Layout::panel_output_grid(64, 4, 2, 2, GridOrder::ColumnsFast);
             o.output.shape = {8, 128};
           },
           error(InvalidBlocking)},
          {"row tiling written from the start",
           [](Operation& o) {
             // FromStart{0} names the same axis of a matrix as ROW_AXIS, yet only the tiling
             // written from the end passes.
             o.output = parallel_output({8, 64}, {split(tensor_axis::FromStart{0}, 2, 1),
                                                  split(COLUMNS, 1, 64, Padding::Zero)});
           },
           error(InvalidBlocking)},
          {"row tiling written from the end",
           [](Operation& o) {
             o.output = parallel_output(
                 {8, 64}, {split(ROW_AXIS, 2, 1), split(COLUMNS, 1, 64, Padding::Zero)});
           },
           VALID},
          {"no column tiling",
           [](Operation& o) {
             // Without a column tiling the result is rejected.
             o.output = parallel_output({8, 64}, {split(ROW_AXIS, 2, 1)});
           },
           error(InvalidBlocking)},
          {"output columns a multiple of 16 only",
           [](Operation& o) {
             // The result's columns must be a multiple of 16, no wider per shard than the output
             // column block of 64: 48 passes, 40 fails, and 128 in one shard is too wide.
             o.output = parallel_output(
                 {8, 48}, {split(ROW_AXIS, 2, 1), split(COLUMNS, 1, 16, Padding::Zero)});
           },
           VALID},
          {"output columns no multiple of 16",
           [](Operation& o) {
             o.output = parallel_output(
                 {8, 40}, {split(ROW_AXIS, 2, 1), split(COLUMNS, 1, 8, Padding::Zero)});
           },
           error(InvalidBlocking)},
          {"output shard wider than the output column block",
           [](Operation& o) {
             o.output = parallel_output(
                 {8, 128}, {split(ROW_AXIS, 2, 1), split(COLUMNS, 1, 16, Padding::Zero)});
           },
           error(InvalidBlocking)},
          {"staging is not examined",
           [](Operation& o) { grid(o).reduction_staging = ReductionStaging::Streamed; }, VALID},
      });
}

// Result factors 2 x 2 over a 2 x 1 x 4 grid: 8 result tiles in 4 rows by 2 columns.
Operation parallel_gemm_with_result_grid() {
  Operation operation = parallel_gemm();
  // Each of the 8 left tiles holds 256 / 4 = 64 inner rows. The right splits 256 rows into 4 inner
  // partitions, and the result lies on 8 tiles as 4 rows by 2 columns.
  grid(operation) = {2, 1, 4, 2, 2, ReductionStaging::Streamed};
  operation.inputs = {
      tensor({8, 256}, Layout::panel_left_parallel_grid(64, 8, 2, 1, 4)),
      tensor({256, 128},
             Layout::block_major_matrix_storage(64, 64, 1, 4, 1, MemoryClass::Tavix21Standard)),
  };
  operation.output = tensor(
      {8, 128}, Layout::panel_output_grid(64, 8, 4, 2, GridOrder::ColumnsFast), precision::F32{});
  return operation;
}

TEST(GemmContract, ParallelReductionResultFactors) {
  expect_mutations(
      parallel_gemm_with_result_grid(),
      {
          {"result factors 2 x 2 need 4 inner partitions",
           [](Operation& o) { grid(o).inner_partitions = 3; }, error(InvalidBlocking)},
          {"more inner partitions than factors", [](Operation& o) { grid(o).inner_partitions = 5; },
           VALID},
          {"result rows without their factor",
           [](Operation& o) {
             // Four result tiles in a 2 x 2 grid pass when the result row factor is dropped to 1.
             o.output.format.layout =
                 Layout::panel_output_grid(64, 4, 2, 2, GridOrder::ColumnsFast);
             grid(o).result_row_partitions = 1;
           },
           VALID},
          {"result grid transposed",
           [](Operation& o) {
             // The same 8 tiles laid out as 2 rows by 4 columns do not match the grid, even with
             // the columns widened to 256.
             o.output.format.layout =
                 Layout::panel_output_grid(64, 8, 2, 4, GridOrder::ColumnsFast);
             o.output.shape = {8, 256};
           },
           error(InvalidBlocking)},
          {"column shards of 32 columns",
           [](Operation& o) {
             o.output =
                 tensor({8, 64}, Layout::panel_output_grid(32, 8, 4, 2, GridOrder::ColumnsFast),
                        precision::F32{});
           },
           VALID},
          // 48 columns in total are a multiple of 16, a shard of 24 is not.
          {"column shards of 24 columns",
           [](Operation& o) {
             o.output =
                 tensor({8, 48}, Layout::panel_output_grid(24, 8, 4, 2, GridOrder::ColumnsFast),
                        precision::F32{});
           },
           error(InvalidBlocking)},
          // Three 16-column blocks over two partitions: the largest shard is two blocks wide.
          {"column shards of up to 32 columns",
           [](Operation& o) {
             // 48 columns form 3 blocks of 16. Spread over 2 column partitions, the largest shard
             // holds 2 blocks, 32 columns, within the limit.
             o.output =
                 tensor({8, 48}, Layout::panel_output_grid(16, 8, 4, 2, GridOrder::ColumnsFast),
                        precision::F32{});
           },
           VALID},
      });
}

// ---- Attention ---------------------------------------------------------------------------------

const mid_operator::FlashAttention ATTENTION{{}, AccumulationPrecision::F32};

// Three identical [2, 128, 64] operands on 4 tiles under attention's default dispatch, which is a
// pointwise FlashAttention kernel.
Operation pointwise_attention() {
  const TensorType operand = tensor({2, 128, 64}, Layout::row_sharded(4));
  return {ATTENTION, default_dispatch(ATTENTION), {operand, operand, operand}, operand};
}

TEST(AttentionContract, PointwiseKernelCarriesTheOperatorsOptions) {
  // Throws std::bad_variant_access unless the dispatch is pointwise with a FlashAttention kernel.
  const auto attention_kernel = [](Operation& operation) -> tile_kernel_spec::FlashAttention& {
    return std::get<tile_kernel_spec::FlashAttention>(
        std::get<operator_dispatch::Pointwise>(operation.dispatch).kernel);
  };
  expect_mutations(
      pointwise_attention(),
      {
          {"kernel accumulates in F16",
           [&](Operation& o) { attention_kernel(o).accumulate = AccumulationPrecision::F16; },
           error(DispatchMismatch)},
          {"kernel is causal", [&](Operation& o) { attention_kernel(o).options.causal = true; },
           error(DispatchMismatch)},
          {"kernel scale explicit",
           [&](Operation& o) {
             // The operator's options keep their defaults, so any explicit scale in the kernel is
             // a mismatch.
             attention_kernel(o).options.scale = graph::attention_scale::value(0.125f);
           },
           error(DispatchMismatch)},
          {"kernel differs and an input lies elsewhere",
           [&](Operation& o) {
             // The kernel mismatch is reported over the misplaced input, so pairing comes before
             // tile groups on this path too.
             attention_kernel(o).accumulate = AccumulationPrecision::F16;
             o.inputs[2] = tensor({2, 128, 64}, Layout::row_sharded(2));
           },
           error(DispatchMismatch)},
          {"an input lies elsewhere",
           [](Operation& o) {
             o.inputs[2] = tensor({2, 128, 64}, Layout::row_sharded(2));
           },
           error(IncompatibleTileGroups)},
      });
}

Operation blocked_attention() {
  // One initialize matrix kernel, F16 multiply into F32 and 64 wide each way, serves both
  // products. The dispatch's four block sizes are all 64.
  const tile_kernel_spec::Gemm product{precision::F16{},
                                       AccumulationPrecision::F32,
                                       GemmKernelMode::Initialize,
                                       GemmWeightLoad::Standard,
                                       64,
                                       64};
  return {ATTENTION,
          operator_dispatch::BlockedAttention{product, product, 64, 64, 64, 64},
          {tensor({2, 128, 64}, Layout::attention_query(2, 2)),
           tensor({2, 128, 64}, Layout::attention_key(2, 2)),
           tensor({2, 128, 64}, Layout::attention_block_major_key_value(2, 2))},
          tensor({2, 128, 64}, Layout::attention_output(2, 2))};
}

operator_dispatch::BlockedAttention& attention_dispatch(Operation& operation) {
  return std::get<operator_dispatch::BlockedAttention>(operation.dispatch);
}

// Past the arity check, every blocked-attention fault is expected as InvalidBlocking, including
// options, precision, orders, tile groups and kernel kinds. GEMM and pointwise paths report such
// faults under their own errors.
TEST(AttentionContract, BlockedAttention) {
  const auto invalid = error(InvalidBlocking);
  expect_mutations(
      blocked_attention(),
      {
          {"two operands", [](Operation& o) { o.inputs.pop_back(); }, error(OperandArity)},
          {"causal",
           [](Operation& o) { std::get<mid_operator::FlashAttention>(o.op).options.causal = true; },
           invalid},
          {"accumulation in F16",
           [](Operation& o) {
             std::get<mid_operator::FlashAttention>(o.op).accumulate = AccumulationPrecision::F16;
           },
           invalid},
          {"query block rows 0", [](Operation& o) { attention_dispatch(o).query_block_rows = 0; },
           invalid},
          {"key blocks of 32", [](Operation& o) { attention_dispatch(o).key_block_rows = 32; },
           invalid},
          {"padded query dimension 0",
           [](Operation& o) { attention_dispatch(o).padded_query_dimension = 0; }, invalid},
          {"padded value dimension 0",
           [](Operation& o) { attention_dispatch(o).padded_value_dimension = 0; }, invalid},
          {"row-major query",
           [](Operation& o) { o.inputs[0].format.layout.order = element_order::RowMajor{}; },
           invalid},
          {"key in left panels",
           [](Operation& o) { o.inputs[1].format.layout.order = panel(PanelOrder::Left); },
           invalid},
          {"value in transposed blocks",
           [](Operation& o) {
             o.inputs[2].format.layout.order =
                 element_order::BlockMajor{block_major_order::TransposedMatrix{64, 16}};
           },
           invalid},
          {"value in other blocks",
           [](Operation& o) {
             // A value in other block dimensions still passes, so only the block-major kind of the
             // value is checked here.
             o.inputs[2].format.layout.order =
                 element_order::BlockMajor{block_major_order::Matrix{32, 32}};
           },
           VALID},
          {"output in panels",
           [](Operation& o) { o.output.format.layout.order = panel(PanelOrder::Left); }, invalid},
          {"query on other tiles than the output",
           [](Operation& o) {
             // The query must share the output's tiles, and the key must share the value's tiles.
             // Moving key and value together passes, so the key-value pair is not tied to the
             // query's tiles.
             o.inputs[0] = tensor({2, 128, 64}, Layout::attention_query(2, 1));
           },
           invalid},
          {"key on other tiles than the value",
           [](Operation& o) {
             o.inputs[1] = tensor({2, 128, 64}, Layout::attention_key(2, 1));
           },
           invalid},
          {"key and value together on other tiles",
           [](Operation& o) {
             o.inputs[1] = tensor({2, 128, 64}, Layout::attention_key(2, 1));
             o.inputs[2] = tensor({2, 128, 64}, Layout::attention_block_major_key_value(2, 1));
           },
           VALID},
          {"scores by a pointwise kernel",
           [](Operation& o) { attention_dispatch(o).query_key = tile_kernel_spec::Gelu{}; },
           invalid},
          {"values by a pointwise kernel",
           [](Operation& o) { attention_dispatch(o).probability_value = tile_kernel_spec::Add{}; },
           invalid},
      });
}

// ---- The support test of a candidate -----------------------------------------------------------

const TensorFormat F16_ROWS{precision::F16{}, Layout::row_sharded(4)};

// Add with two F16 row-sharded inputs and an output on 4 tiles, each requirement aligned to 8.
OperatorCandidate add_candidate() {
  return OperatorCandidate::create(
      mid_operator::Add{},
      {OperandRequirement::create(F16_ROWS, 8), OperandRequirement::create(F16_ROWS, 8)},
      OperandRequirement::create(F16_ROWS, 8));
}

// The inputs arrive in another precision and layout: only their shapes count.
const std::vector<TensorType> ADD_INPUTS{tensor({8, 16}, Layout::row_sharded(2), precision::F32{}),
                                         tensor({8, 16}, Layout::row_sharded(8), precision::F32{})};
// supports receives only the output's shape, not its type.
const TensorShape ADD_OUTPUT{8, 16};

TEST(Supports, RequirementsMustFitTheShapes) {
  EXPECT_TRUE(add_candidate().supports(ADD_INPUTS, ADD_OUTPUT));
  // With one input the candidate's two input requirements have no partner, so it is unsupported.
  EXPECT_FALSE(add_candidate().supports(std::span(ADD_INPUTS).first(1), ADD_OUTPUT));

  OperatorCandidate misaligned = add_candidate();
  // An output alignment of 24 is rejected for the same shapes, as is an input alignment of 0
  // below.
  misaligned.output.alignment = 24;
  EXPECT_FALSE(misaligned.supports(ADD_INPUTS, ADD_OUTPUT));
  misaligned = add_candidate();
  misaligned.inputs[1].alignment = 0;
  EXPECT_FALSE(misaligned.supports(ADD_INPUTS, ADD_OUTPUT));

  OperatorCandidate unfit = add_candidate();
  // A head-sharded requirement cannot lay out a rank-2 input, so the candidate fails even though
  // nothing else changed.
  unfit.inputs[0].format.layout = Layout::head_sharded(4);
  EXPECT_FALSE(unfit.supports(ADD_INPUTS, ADD_OUTPUT));
  // Three output rows leave a tile empty, which a pointwise dispatch skips.
  EXPECT_TRUE(add_candidate().supports(ADD_INPUTS, TensorShape{3, 16}));
}

TEST(Supports, OutputAliasing) {
  OperatorCandidate f32_second = add_candidate();
  f32_second.inputs[1].format.precision = precision::F32{};
  const std::vector<TensorType> broadcast_second{ADD_INPUTS[0],
                                                 tensor({1, 16}, Layout::row_sharded(1))};
  struct Case {
    std::string name;
    OperatorCandidate candidate;
    std::vector<TensorType> inputs;
    bool supported;
  };
  using output_aliasing::MayAliasInputs;
  using output_aliasing::MustAliasInput;
  // Aliasing is allowed only with an input that exists and has the output's shape and required
  // format. An empty may-alias list or an index past the inputs fails, while listing a fitting
  // input beside an unfit one passes. Must-alias names exactly one input, which has to fit.
  const Case cases[] = {
      {"may alias nothing", add_candidate().with_output_aliasing(MayAliasInputs{}), ADD_INPUTS,
       false},
      {"may alias input 1", add_candidate().with_output_aliasing(MayAliasInputs{{1}}), ADD_INPUTS,
       true},
      {"may alias a broadcast input 1", add_candidate().with_output_aliasing(MayAliasInputs{{1}}),
       broadcast_second, false},
      {"may alias input 1 in another format", f32_second.with_output_aliasing(MayAliasInputs{{1}}),
       ADD_INPUTS, false},
      {"may alias input 1 or input 0", f32_second.with_output_aliasing(MayAliasInputs{{1, 0}}),
       ADD_INPUTS, true},
      {"may alias input 5", add_candidate().with_output_aliasing(MayAliasInputs{{5}}), ADD_INPUTS,
       false},
      {"must alias input 0", add_candidate().with_output_aliasing(MustAliasInput{0}),
       broadcast_second, true},
      {"must alias a broadcast input 1", add_candidate().with_output_aliasing(MustAliasInput{1}),
       broadcast_second, false},
      {"must alias input 2", add_candidate().with_output_aliasing(MustAliasInput{2}), ADD_INPUTS,
       false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.candidate.supports(c.inputs, ADD_OUTPUT), c.supported) << c.name;
}

TEST(Supports, MemoryRelations) {
  using memory_operand::Input;
  using memory_operand::Output;
  // Each distinct-elements relation needs at least two different operands that exist. One operand,
  // none, a repeat, or input 2 of a two-input Add fail, and the order of listing does not matter.
  const std::pair<std::vector<MemoryOperand>, bool> cases[] = {
      {{Output{}}, false},           {{}, false},
      {{Input{0}, Input{0}}, false}, {{Output{}, Input{1}, Output{}}, false},
      {{Output{}, Input{2}}, false}, {{Output{}, Input{0}, Input{1}}, true},
      {{Input{1}, Input{0}}, true},
  };
  for (const auto& [operands, supported] : cases) {
    const OperatorCandidate candidate =
        add_candidate().with_memory_relation(memory_relation::DistinctElements{operands});
    EXPECT_EQ(candidate.supports(ADD_INPUTS, ADD_OUTPUT), supported)
        << tavix_platform::render(operands);
  }
  // Every relation must hold, not just one.
  const OperatorCandidate mixed =
      add_candidate()
          .with_memory_relation(memory_relation::DistinctElements{{Output{}, Input{0}}})
          .with_memory_relation(memory_relation::DistinctElements{{Output{}}});
  EXPECT_FALSE(mixed.supports(ADD_INPUTS, ADD_OUTPUT));
}

TEST(Supports, TrialPlanMeetsTheContractInTheRequiredFormats) {
  // Add with a Gelu kernel gives a trial plan that fails the pairing check, so the candidate is
  // unsupported.
  const OperatorCandidate wrong_kernel = add_candidate().with_dispatch(
      operator_dispatch::Pointwise{tile_kernel_spec::Gelu{}, PointwiseInputMapping::TileLocal});
  EXPECT_FALSE(wrong_kernel.supports(ADD_INPUTS, ADD_OUTPUT));
  OperatorCandidate elsewhere = add_candidate();
  // The trial plan is checked in the required formats. One requirement on 2 tiles against 4 fails
  // on tile groups, whatever tiles the arriving inputs use.
  elsewhere.inputs[1].format.layout = Layout::row_sharded(2);
  EXPECT_FALSE(elsewhere.supports(ADD_INPUTS, ADD_OUTPUT));

  // A matrix product whose operands arrive row-major in F32 is supported in its panel formats.
  const Operation gemm = normal_gemm();
  const auto requirement = [](const TensorType& type) {
    // Every requirement takes the base product's own format with alignment 64, so the trial plan
    // is normal_gemm in panels.
    return OperandRequirement::create(type.format, 64);
  };
  const OperatorCandidate candidate =
      OperatorCandidate::create(gemm.op, {requirement(gemm.inputs[0]), requirement(gemm.inputs[1])},
                                requirement(gemm.output));
  // Arriving F32 inputs, one row-sharded on 2 tiles and one replicated on 1, differ from the
  // requirements in every respect but shape.
  const std::vector<TensorType> row_major{
      tensor({8, 128}, Layout::row_sharded(2), precision::F32{}),
      tensor({128, 256}, Layout::row_major(TensorTiling::replicated(1)), precision::F32{})};
  EXPECT_TRUE(candidate.supports(row_major, TensorShape{8, 256}));
  // Shapes still count: three output rows leave one of the four tiles empty.
  EXPECT_FALSE(candidate.supports(row_major, TensorShape{3, 256}));
}

// ---- Shard measures ----------------------------------------------------------------------------

TEST(ShardMeasures, EmptyShards) {
  struct Case {
    std::string name;
    Layout layout;
    TensorShape shape;
    bool empty;
  };
  // Linear grains: [2, 16] holds 32 elements, 4 grains of 8, one per tile, while [2, 12] holds 24,
  // only 3 grains, leaving a tile empty. 100 columns padded to 2 blocks of 64 over 4 partitions
  // leave 2 partitions empty.
  const Case cases[] = {
      {"four tiles over three rows", Layout::row_sharded(4), {3, 16}, true},
      {"four tiles over four rows", Layout::row_sharded(4), {4, 16}, false},
      {"no head axis", Layout::head_sharded(4), {8, 16}, true},
      {"padded columns fill every block", Layout::panel_output(4), {4, 100}, false},
      {"two column blocks over four partitions",
       layout_of(panel(PanelOrder::Output), 4, {split(COLUMNS, 4, 64, Padding::Zero)}),
       {4, 100},
       true},
      {"linear grains fill every tile", Layout::logical_linear(4, 8), {2, 16}, false},
      {"linear grains too few", Layout::logical_linear(4, 8), {2, 12}, true},
      {"replicated scalar", Layout::row_major(TensorTiling::replicated(4)), {}, false},
  };
  for (const Case& c : cases) {
    // The two measures are expected to be exact complements for every case.
    EXPECT_EQ(layout_has_empty_shards(c.layout, c.shape), c.empty) << c.name;
    EXPECT_EQ(layout_shards_are_nonempty(TensorType{c.shape, {precision::F16{}, c.layout}}),
              !c.empty)
        << c.name;
  }
}

TEST(ShardMeasures, ExactAndLargestShardExtents) {
  // [4, 192], row-major on one tile, with only the given axis tilings.
  const auto on_columns = [](std::vector<AxisTiling> axes) {
    return tensor({4, 192}, layout_of(element_order::RowMajor{}, 1, std::move(axes)));
  };
  const TensorShape padded{4, 192};
  // Three blocks of 64 over two partitions: the even spread is 96, the largest shard two blocks.
  const TensorType halves = on_columns({split(COLUMNS, 2, 64, Padding::Zero)});
  // 192 columns form 3 blocks of 64. The exact extent is 192 / 2 = 96, while the largest shard
  // takes ceil(3 / 2) = 2 blocks, 128 columns.
  EXPECT_EQ(padded_axis_shard_extent(halves, padded, 1), 96u);
  EXPECT_EQ(maximum_padded_axis_shard_extent(halves, padded, 1), 128u);
  // An untiled axis is one shard.
  EXPECT_EQ(padded_axis_shard_extent(halves, padded, 0), 4u);
  EXPECT_EQ(maximum_padded_axis_shard_extent(halves, padded, 0), 4u);

  // A shard is never narrower than one block.
  const TensorType quarters = on_columns({split(COLUMNS, 4, 64, Padding::Zero)});
  // 192 / 4 = 48 would be narrower than a block of 64, so both measures give 64.
  EXPECT_EQ(padded_axis_shard_extent(quarters, padded, 1), 64u);
  EXPECT_EQ(maximum_padded_axis_shard_extent(quarters, padded, 1), 64u);

  // Tilings written either way multiply for the exact extent; the largest takes the first only.
  const TensorType twice = on_columns(
      {split(COLUMNS, 2, 1), split(ROW_AXIS, 2, 1), split(tensor_axis::FromStart{1}, 3, 16)});
  // FromEnd{1} and FromStart{1} both name the columns, so the exact extent is 192 / (2 x 3) = 32.
  // ROW_AXIS is axis 0 here and does not count. The largest shard uses only the first tiling: 192
  // / 2 = 96.
  EXPECT_EQ(padded_axis_shard_extent(twice, padded, 1), 32u);
  EXPECT_EQ(maximum_padded_axis_shard_extent(twice, padded, 1), 96u);

  using Extent = std::expected<std::uint32_t, OperatorPlanError>;
  const Extent invalid = std::unexpected(InvalidBlocking);
  const std::uint32_t saturated = std::numeric_limits<std::uint32_t>::max();
  // 65535 x 65535 x 2 partitions do not fit in u32.
  const TensorType overflowing = on_columns(
      {split(COLUMNS, 65535, 1), split(tensor_axis::FromStart{1}, 65535, 1), split(COLUMNS, 2, 1)});
  // 65535 x 65535 x 2 partitions overflow u32, so the exact extent is an error. The largest shard
  // uses 65535 partitions alone, and ceil(192 / 65535) is 1.
  EXPECT_EQ(padded_axis_shard_extent(overflowing, padded, 1), invalid);
  EXPECT_EQ(maximum_padded_axis_shard_extent(overflowing, padded, 1), 1u);

  const TensorType no_partitions = on_columns({split(COLUMNS, 0, 64)});
  // Zero partitions make the exact extent an error and saturate the largest to the u32 maximum.
  EXPECT_EQ(padded_axis_shard_extent(no_partitions, padded, 1), invalid);
  EXPECT_EQ(maximum_padded_axis_shard_extent(no_partitions, padded, 1), saturated);
  const TensorType no_block = on_columns({split(COLUMNS, 2, 0)});
  // A zero block is ignored by the exact measure, 192 / 2 = 96, while the largest saturates.
  EXPECT_EQ(padded_axis_shard_extent(no_block, padded, 1), 96u);
  EXPECT_EQ(maximum_padded_axis_shard_extent(no_block, padded, 1), saturated);
}

TEST(ShardMeasures, ElementOrdersStoreEveryPieceTheTilingCuts) {
  // A layout that cuts the tensor's elements linearly into runs of whole grains over the given
  // tiles.
  const auto linear = [](ElementOrder order, std::uint16_t tiles, std::uint32_t grain) {
    return Layout{std::move(order), TensorTiling::linear(tiles, grain),
                  MemoryClass::Tavix21Standard};
  };
  // Splits the rows over `tiles` partitions in blocks of 1, so each tile holds rows / tiles rows.
  const auto rows_over = [](ElementOrder order, std::uint16_t tiles) {
    return layout_of(std::move(order), tiles, {split(ROW_AXIS, tiles, 1)});
  };
  const ElementOrder left = panel(PanelOrder::Left);
  const ElementOrder transposed_right = panel(PanelOrder::TransposedRight);
  const ElementOrder block_major = element_order::BlockMajor{block_major_order::Matrix{64, 16}};
  struct Case {
    std::string name;
    TensorType tensor;
    bool fits;
  };
  // Output panels: 4 x 48 = 192 elements in grains of 16 are 12 grains, 4 per tile, runs of 64,
  // pieces of 48 and 16. In grains of 8 over 5 tiles, 24 grains start with a run of 5 grains, 40
  // elements. Transposed right panels: 64 rows over 4 tiles give 16-row pieces; 32 rows give 8.
  const Case cases[] = {
      // Runs of a linear tiling are cut at row boundaries into pieces one row high.
      {"left panels, runs of whole rows", tensor({1, 64, 128}, linear(left, 2, 4)), true},
      {"left panels, a run ending 44 columns into a row", tensor({1, 64, 128}, linear(left, 3, 4)),
       false},
      {"left panels, rows of 100", tensor({1, 64, 100}, linear(left, 1, 4)), false},
      {"left panels, rows of 104 at F32",
       tensor({1, 64, 104}, linear(left, 1, 8), precision::F32{}), true},
      {"left panels, rows of 104 at F16", tensor({1, 64, 104}, linear(left, 1, 8)), false},
      {"output panels, runs of 48 and 16",
       tensor({4, 48}, linear(panel(PanelOrder::Output), 3, 16)), true},
      {"output panels, a run of 40", tensor({4, 48}, linear(panel(PanelOrder::Output), 5, 8)),
       false},
      {"transposed left panels, one row high",
       tensor({4, 48}, linear(panel(PanelOrder::TransposedLeft), 1, 16)), false},
      {"block-major, one row high", tensor({64, 64}, linear(block_major, 1, 16)), false},
      {"row-major, any run", tensor({3, 5}, linear(element_order::RowMajor{}, 3, 5)), true},
      // Axis tilings cut boxes of the padded shape.
      {"left panels padded to the inner block", tensor({256, 100}, Layout::panel_left(64, 4)),
       true},
      {"left panels, column pieces of 32",
       tensor({16, 96}, layout_of(left, 3, {split(COLUMNS, 3, 1)})), true},
      {"left panels, column pieces of 24",
       tensor({16, 72}, layout_of(left, 3, {split(COLUMNS, 3, 1)})), false},
      {"transposed right panels, 16 rows a piece", tensor({64, 16}, rows_over(transposed_right, 4)),
       true},
      {"transposed right panels, 8 rows a piece", tensor({32, 16}, rows_over(transposed_right, 4)),
       false},
      {"transposed right panels, 8 columns at F16", tensor({64, 8}, rows_over(transposed_right, 4)),
       false},
      {"transposed right panels, 8 columns at F32",
       tensor({64, 8}, rows_over(transposed_right, 4), precision::F32{}), true},
      {"transposed blocks of 64 x 16 over 16 rows",
       tensor({16, 64},
              layout_of(element_order::BlockMajor{block_major_order::TransposedMatrix{64, 16}}, 1,
                        {})),
       true},
      {"left panels of one axis", tensor({32}, layout_of(left, 1, {})), false},
      {"left panels of one empty axis", tensor({0}, layout_of(left, 1, {})), true},
      // Rows beyond what could ever be listed: a linear tiling's runs have three widths at most.
      {"block-major over 4294967252 rows",
       tensor({79, 4294967252, 40, 8}, linear(block_major, 4, 8)), false},
      {"left panels 8 wide at F32 over 4294967252 rows",
       tensor({79, 4294967252, 40, 8}, linear(left, 4, 8), precision::F32{}), true},
      {"left panels 8 wide at F16 over 4294967252 rows",
       tensor({79, 4294967252, 40, 8}, linear(left, 4, 8)), false},
  };
  // The order fits only if every piece its tiling cuts can be stored; the name of each case states
  // the piece sizes involved.
  for (const Case& c : cases)
    EXPECT_EQ(element_order_fits_shards(c.tensor), c.fits) << c.name;
}

} // namespace
} // namespace tavix_codegen::mid
