// Fuzz target: layouts. Layouts from the named constructors or built field by field are checked
// against random shapes through the validator (`padded_shape`), the tile-index model and the
// shard measures; then operators with dispatches, all from the input, go through the plan
// contract. Every error is a value; a padded shape keeps the rank and never shrinks an axis, and
// the two empty-shard questions answer as each other's negation.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/plan.hpp"
#include "tavix_codegen/mid/plan_contract.hpp"
#include "tavix_codegen/mid/requirements.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_platform/render.hpp"

namespace {

using namespace tavix_codegen::mid;
using tavix_codegen::graph::TensorShape;
using tavix_fuzz::check;
using tavix_fuzz::FuzzInput;

// Both tables hold zero and the largest value of their type, so counts and sizes reach both ends.
constexpr std::uint16_t COUNTS[] = {0, 1, 2, 3, 4, 5, 8, 16, 64, 1472, 65535};
constexpr std::uint32_t SIZES[] = {0, 1, 2, 3, 8, 16, 32, 48, 64, 100, 128, 65536, 0xFFFFFFFF};

class LayoutSource {
public:
  explicit LayoutSource(FuzzInput& input) : input_(input) {}

  // With the flag set, a count comes from the table, otherwise from 0 to 16. size() likewise uses
  // its table or 0 to 130.
  std::uint16_t count() {
    return input_.flag() ? input_.pick(COUNTS) : input_.range<std::uint16_t>(0, 16);
  }
  std::uint32_t size() {
    return input_.flag() ? input_.pick(SIZES) : input_.range<std::uint32_t>(0, 130);
  }
  GridOrder grid() { return input_.flag() ? GridOrder::RowsFast : GridOrder::ColumnsFast; }
  MemoryClass memory() {
    return input_.flag() ? MemoryClass::Tavix21Interleaved : MemoryClass::Tavix21Standard;
  }

  // Shapes have rank 0 to 5, while axis() names indices up to 5 from either end, so some axes lie
  // beyond the rank.
  TensorShape shape() {
    std::vector<std::uint32_t> dimensions(input_.range<std::size_t>(0, 5));
    for (std::uint32_t& dimension : dimensions)
      dimension = size();
    return TensorShape(dimensions);
  }

  TensorAxis axis() {
    switch (input_.byte() % 3) {
    case 0:
      return tensor_axis::FromStart{input_.range<std::uint16_t>(0, 5)};
    case 1:
      return tensor_axis::FromEnd{input_.range<std::uint16_t>(0, 5)};
    default:
      return tensor_axis::Linear{};
    }
  }

  // Cases 0 to 2 use the named constructors. The default builds a tiling field by field, drawing
  // the tile and replica counts and 0 to 3 axis tilings independently; each axis tiling has Zero
  // or Reject padding and optionally a new padding multiple or a tile stride.
  TensorTiling tiling() {
    switch (input_.byte() % 4) {
    case 0:
      return TensorTiling::replicated(count());
    case 1:
      return TensorTiling::linear(count(), size());
    case 2:
      return TensorTiling::sharded(axis(), count());
    default: {
      TensorTiling tiling{.tile_count = count(), .replicas = count(), .axes = {}};
      tiling.axes.resize(input_.range<std::size_t>(0, 3));
      for (AxisTiling& axis_tiling : tiling.axes) {
        axis_tiling = AxisTiling::create(axis(), count(), size(),
                                         input_.flag() ? Padding::Zero : Padding::Reject);
        if (input_.flag())
          axis_tiling.padding_multiple = size();
        if (input_.flag())
          axis_tiling = axis_tiling.with_tile_stride(count());
      }
      return tiling;
    }
    }
  }

  ElementOrder order() {
    switch (input_.byte() % 4) {
    case 0:
      return element_order::RowMajor{};
    case 1:
      return element_order::BlockMajor{
          block_major_order::Matrix{input_.range<std::uint16_t>(0, 130), count()}};
    case 2:
      return element_order::BlockMajor{
          block_major_order::TransposedMatrix{input_.range<std::uint16_t>(0, 130), count()}};
    default:
      return element_order::Panel{static_cast<PanelOrder>(input_.range(0, 4))};
    }
  }

  // Each of 26 cases builds a layout through one named constructor, or directly from order, tiling
  // and memory class. Every argument comes from the input, so the constructors see zero and
  // extreme counts.
  Layout layout() {
    switch (input_.byte() % 26) {
    case 0:
      return Layout{.order = order(), .tiling = tiling(), .memory_class = memory()};
    case 1:
      return Layout::row_major(tiling());
    case 2:
      return Layout::logical_linear(count(), size());
    case 3: {
      // The base is built without calling layout() again, so case 3 cannot nest into itself.
      const Layout base = layout_without_recursion();
      return base.with_retained_order_linear_ownership(count(), size());
    }
    case 4:
      return Layout::row_sharded(count());
    case 5:
      return Layout::head_sharded(count());
    case 6:
      // Pairs row-major order and the attention tiling with either memory class.
      return Layout{.order = element_order::RowMajor{},
                    .tiling = Layout::attention_tiling(count(), count()),
                    .memory_class = memory()};
    case 7:
      return Layout::attention_query(count(), count());
    case 8:
      return Layout::attention_output(count(), count());
    case 9:
      return Layout::attention_key(count(), count());
    case 10:
      return Layout::attention_block_major_key_value(count(), count());
    case 11:
      return Layout::panel_left(count(), count());
    case 12:
      return Layout::panel_output(count());
    case 13:
      return Layout::panel_left_result(count());
    case 14:
      return Layout::panel_output_replicated_grid(count(), count(), count());
    case 15:
      return Layout::panel_left_grid(count(), count(), count(), count(), grid());
    case 16:
      return Layout::panel_left_parallel_grid(count(), count(), count(), count(), count());
    case 17:
      return Layout::panel_transposed_left_parallel_grid(count(), count(), count(), count(),
                                                         count());
    case 18:
      return Layout::panel_output_grid(size(), count(), count(), count(), grid());
    case 19:
      return Layout::panel_left_result_grid(size(), count(), count(), count(), grid());
    case 20:
      return Layout::panel_transposed_output_grid(size(), count(), count(), count(), grid());
    case 21:
      return Layout::panel_transposed_left_result_grid(size(), count(), count(), count(), grid());
    case 22:
      return Layout::block_major_matrix(count(), count());
    case 23:
      return Layout::block_major_matrix_grid(count(), size(), count(), count(), count(), grid());
    case 24:
      return Layout::block_major_matrix_storage(count(), size(), count(), count(), count(),
                                                memory());
    default:
      return Layout::transposed_block_major_matrix_storage(count(), size(), count(), count(),
                                                           count(), memory());
    }
  }

  Precision precision() {
    switch (input_.byte() % 3) {
    case 0:
      // The F8E4M3 parameter takes any signed byte value, -128 to 127.
      return precision::F8E4M3{static_cast<std::int8_t>(input_.byte())};
    case 1:
      return precision::F16{};
    default:
      return precision::F32{};
    }
  }

  TensorType tensor() {
    // Shape and precision are drawn into locals first because argument evaluation order is
    // unspecified, which keeps each input's draws in one order.
    TensorShape tensor_shape = shape();
    Precision tensor_precision = precision();
    return TensorType::create(std::move(tensor_shape), tensor_precision, layout());
  }

private:
  // Draws order, tiling and memory class in that order, since a braced initializer evaluates its
  // elements left to right.
  Layout layout_without_recursion() {
    return Layout{.order = order(), .tiling = tiling(), .memory_class = memory()};
  }

  FuzzInput& input_;
};

// The validator, the tile-index model and the shard measures of one layout over one shape.
void check_layout(const Layout& layout, const TensorShape& shape, Precision precision) {
  // padded_shape is the validator; its result decides whether the padded checks below run.
  const auto padded = layout.padded_shape(shape);
  // This function takes the layout and the shape, while layout_shards_are_nonempty takes the built
  // tensor, so the comparison spans two entry points.
  const bool empty_shards = layout_has_empty_shards(layout, shape);
  // The tensor is built even when validation failed, so the queries below also see layouts the
  // validator refuses.
  const TensorType tensor = TensorType::create(shape, precision, layout);
  check(layout_shards_are_nonempty(tensor) == !empty_shards,
        "the two empty-shard answers agree for {}", tavix_platform::render(tensor));
  // Stride derivation may fail. A success feeds has_regular_tile_mapping and a failure is
  // rendered; results are discarded, since only completing matters here.
  if (const auto strides = layout.tiling.axis_strides())
    static_cast<void>(has_regular_tile_mapping(layout.tiling, *strides));
  else
    static_cast<void>(to_string(strides.error()));
  // Axis indices up to 5 are resolved against ranks 0 to 5, which includes indices past the rank
  // and a rank of zero.
  for (const AxisTiling& axis : layout.tiling.axes)
    static_cast<void>(tensor_axis::resolve(axis.axis, shape.rank()));
  // A refusal must render to a non-empty sentence. With no padded shape, the remaining checks end
  // here.
  if (!padded) {
    check(!to_string(padded.error()).empty(), "an error without a sentence");
    return;
  }
  check(padded->rank() == shape.rank(), "padding {} changes the rank of {}",
        tavix_platform::render(*padded), tavix_platform::render(shape));
  // Each axis must pad to at least its own size: an axis of 100 passes as 100 or 112 and fails as
  // 96.
  for (std::size_t axis = 0; axis < shape.rank(); ++axis)
    check(padded->dimensions[axis] >= shape.dimensions[axis], "padding {} shrinks axis {} of {}",
          tavix_platform::render(*padded), axis, tavix_platform::render(shape));
  // Shard extents are asked along every axis of the padded shape; only completing is required.
  for (std::uint64_t axis = 0; axis < shape.rank(); ++axis) {
    static_cast<void>(padded_axis_shard_extent(tensor, *padded, axis));
    static_cast<void>(maximum_padded_axis_shard_extent(tensor, *padded, axis));
  }
}

AccumulationPrecision accumulation(FuzzInput& input) {
  return input.flag() ? AccumulationPrecision::F32 : AccumulationPrecision::F16;
}

// When set, the scale carries any 32-bit pattern drawn from the input as ValueBits.
tavix_codegen::graph::AttentionOptions attention_options(FuzzInput& input) {
  tavix_codegen::graph::AttentionOptions options;
  options.causal = input.flag();
  if (input.flag())
    options.scale =
        tavix_codegen::graph::attention_scale::ValueBits{input.integral<std::uint32_t>()};
  return options;
}

// Returns one of nine tile kernel specs. Sizes, counts and precisions come from the layout source,
// and case 8 draws two whole layouts for a rearrangement.
TileKernelSpec kernel(FuzzInput& input, LayoutSource& source) {
  switch (input.byte() % 9) {
  case 0:
    return tile_kernel_spec::Gemm{
        .multiply = source.precision(),
        .accumulate = accumulation(input),
        .mode = input.flag() ? GemmKernelMode::Accumulate : GemmKernelMode::Initialize,
        .weights = input.flag() ? GemmWeightLoad::Interleaved : GemmWeightLoad::Standard,
        .inner_block = source.size(),
        .output_columns = source.size()};
  case 1:
    return tile_kernel_spec::Gelu{};
  case 2:
    return tile_kernel_spec::ReductionSum{source.count()};
  case 3:
    return tile_kernel_spec::Add{};
  case 4:
    return tile_kernel_spec::FlashAttention{attention_options(input), accumulation(input)};
  case 5:
    return tile_kernel_spec::AttentionSoftmax{source.size(), source.size()};
  case 6:
    return tile_kernel_spec::AttentionMerge{source.size(), source.size(), source.size(),
                                            input.flag(), input.flag()};
  case 7:
    return tile_kernel_spec::Cast{source.precision(), source.precision()};
  default:
    return tile_kernel_spec::Rearrange{source.layout(), source.layout()};
  }
}

// The operator kind is drawn separately from its dispatch, so kinds and dispatches can disagree.
MidOperator mid_operator_of(FuzzInput& input, LayoutSource& source) {
  switch (input.byte() % 5) {
  case 0:
    return mid_operator::Gemm{.options = {input.flag(), input.flag()},
                              .multiply = source.precision(),
                              .accumulate = accumulation(input)};
  case 1:
    return mid_operator::Gelu{};
  case 2:
    return mid_operator::Add{};
  case 3:
    return mid_operator::SplitHeads{{source.size()}};
  default:
    return mid_operator::FlashAttention{attention_options(input), accumulation(input)};
  }
}

OperatorDispatch dispatch_of(FuzzInput& input, LayoutSource& source) {
  switch (input.byte() % 4) {
  case 0:
    return operator_dispatch::Pointwise{kernel(input, source),
                                        input.flag() ? PointwiseInputMapping::TileLocal
                                                     : PointwiseInputMapping::BroadcastToOutput};
  case 1: {
    // Output-stationary unless the flag asks for a parallel reduction with five counts and a
    // staging mode.
    GemmDistribution distribution = gemm_distribution::OutputStationary{};
    if (input.flag())
      distribution = gemm_distribution::ParallelReduction{
          source.count(), source.count(),
          source.count(), source.count(),
          source.count(), input.flag() ? ReductionStaging::Streamed : ReductionStaging::Complete};
    // Each kernel may be any of the nine kinds, not only a gemm, so mismatched kernels reach the
    // contract.
    TileKernelSpec initialize = kernel(input, source);
    TileKernelSpec accumulate = kernel(input, source);
    return operator_dispatch::BlockedGemm{std::move(initialize),
                                          std::move(accumulate),
                                          source.size(),
                                          source.size(),
                                          input.flag() ? GemmOrientation::Swapped
                                                       : GemmOrientation::Normal,
                                          distribution};
  }
  case 2: {
    // The attention kernels, too, may be any of the nine kinds.
    TileKernelSpec query_key = kernel(input, source);
    TileKernelSpec probability_value = kernel(input, source);
    return operator_dispatch::BlockedAttention{std::move(query_key), std::move(probability_value),
                                               source.size(),        source.size(),
                                               source.size(),        source.size()};
  }
  default:
    return operator_dispatch::SplitHeads{};
  }
}

// Builds one plan from independent draws and validates it against 0 to 3 input tensors and an
// output. The requirement count is drawn apart from the input count, so the two can differ. Every
// requirement is the same F16 row-sharded one, and deferred inputs get one empty slot per
// requirement.
void check_plan_contract(FuzzInput& input, LayoutSource& source) {
  MidOperator op = mid_operator_of(input, source);
  OperatorDispatch dispatch = dispatch_of(input, source);
  std::vector<TensorType> inputs(input.range<std::size_t>(0, 3));
  for (TensorType& operand : inputs)
    operand = source.tensor();
  const TensorType output = source.tensor();
  const std::size_t requirement_count = input.range<std::size_t>(0, 3);
  const OperandRequirement requirement =
      OperandRequirement::create({precision::F16{}, Layout::row_sharded(1)}, 8);
  const OperatorPlan plan{
      .operator_ = std::move(op),
      .dispatch = std::move(dispatch),
      .requirements = {std::vector(requirement_count, requirement),
                       requirement,
                       output_aliasing::Fresh{},
                       {}},
      .exchange = {},
      .deferred_output = std::nullopt,
      .deferred_inputs = std::vector<std::optional<DeferredInputPlan>>(requirement_count),
  };
  // Validation may refuse, and its error only has to render. The empty-output-shard policy is then
  // asked of the dispatch whatever the verdict.
  const auto verdict = plan.validate(inputs, output);
  if (!verdict)
    static_cast<void>(tavix_platform::render(verdict.error()));
  static_cast<void>(operator_dispatch::empty_output_shard_policy(plan.dispatch));
}

} // namespace

// Runs up to eight rounds on one layout source. A byte that leaves 3 modulo 4 runs a plan-contract
// round; the rest check a layout against a shape.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  LayoutSource source(input);
  for (std::size_t round = 0; round < 8 && !input.exhausted(); ++round) {
    if (input.byte() % 4 == 3) {
      check_plan_contract(input, source);
      continue;
    }
    // Layout and shape are drawn into locals, in this order, before the precision is drawn inside
    // the call.
    const Layout layout = source.layout();
    const TensorShape shape = source.shape();
    check_layout(layout, shape, source.precision());
    // Rendering the layout only has to finish.
    static_cast<void>(tavix_platform::render(layout));
  }
  return 0;
}
