// Operator candidates and the default dispatch of each operator.
#include "tavix_codegen/mid/operator_candidate.hpp"

#include <utility>

namespace tavix_codegen::mid {

namespace {

// The default matrix-product kernel: 64 inner elements and 64 output columns per call.
constexpr std::uint32_t DEFAULT_GEMM_BLOCK = 64;

// The multiply and accumulate operations are copied from the operator; only the mode varies
// between callers. Weights use the standard load, and both the inner and output-column blocks are
// DEFAULT_GEMM_BLOCK.
tile_kernel_spec::Gemm default_gemm_kernel(const mid_operator::Gemm& gemm, GemmKernelMode mode) {
  return tile_kernel_spec::Gemm{.multiply = gemm.multiply,
                                .accumulate = gemm.accumulate,
                                .mode = mode,
                                .weights = GemmWeightLoad::Standard,
                                .inner_block = DEFAULT_GEMM_BLOCK,
                                .output_columns = DEFAULT_GEMM_BLOCK};
}

} // namespace

// Maps each operator variant to its default dispatch. The final branch's static_assert makes any
// variant not listed here fail to compile instead of falling through to the FlashAttention
// dispatch.
OperatorDispatch default_dispatch(const MidOperator& op) {
  return std::visit(
      [](const auto& variant) -> OperatorDispatch {
        using Variant = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<Variant, mid_operator::Gemm>) {
          // A blocked GEMM carries two kernels, one in Initialize mode and one in Accumulate mode,
          // both at the default block sizes, with normal orientation and an output-stationary
          // distribution.
          return operator_dispatch::BlockedGemm{
              .initialize = default_gemm_kernel(variant, GemmKernelMode::Initialize),
              .accumulate = default_gemm_kernel(variant, GemmKernelMode::Accumulate),
              .inner_block = DEFAULT_GEMM_BLOCK,
              .output_column_block = DEFAULT_GEMM_BLOCK,
              .orientation = GemmOrientation::Normal,
              .distribution = gemm_distribution::OutputStationary{}};
        } else if constexpr (std::is_same_v<Variant, mid_operator::Gelu>) {
          return operator_dispatch::Pointwise{.kernel = tile_kernel_spec::Gelu{},
                                              .input_mapping = PointwiseInputMapping::TileLocal};
        } else if constexpr (std::is_same_v<Variant, mid_operator::Add>) {
          // Add reads its inputs broadcast to the output, while Gelu and FlashAttention read them
          // tile-local.
          return operator_dispatch::Pointwise{.kernel = tile_kernel_spec::Add{},
                                              .input_mapping =
                                                  PointwiseInputMapping::BroadcastToOutput};
        } else if constexpr (std::is_same_v<Variant, mid_operator::SplitHeads>) {
          // SplitHeads is not pointwise, so its empty-shard policy is Reject and every output tile
          // must hold elements.
          return operator_dispatch::SplitHeads{};
        } else {
          static_assert(std::is_same_v<Variant, mid_operator::FlashAttention>);
          return operator_dispatch::Pointwise{
              .kernel = tile_kernel_spec::FlashAttention{.options = variant.options,
                                                         .accumulate = variant.accumulate},
              .input_mapping = PointwiseInputMapping::TileLocal};
        }
      },
      op);
}

// The dispatch is computed before the initializer moves op into the candidate; reordering these
// would pass a moved-from operator to default_dispatch. New candidates start with a concrete
// format policy, fresh output aliasing and no memory relations.
OperatorCandidate OperatorCandidate::create(MidOperator op, std::vector<OperandRequirement> inputs,
                                            OperandRequirement output) {
  OperatorDispatch dispatch = default_dispatch(op);
  return OperatorCandidate{.operator_ = std::move(op),
                           .dispatch = std::move(dispatch),
                           .format_policy = operator_format_policy::Concrete{},
                           .inputs = std::move(inputs),
                           .output = std::move(output),
                           .output_aliasing = output_aliasing::Fresh{},
                           .memory_relations = {}};
}

// Each with_ method edits a copy and leaves this candidate unchanged, so one base candidate can
// yield several variants.
OperatorCandidate OperatorCandidate::with_dispatch(OperatorDispatch replacement) const {
  OperatorCandidate candidate = *this;
  candidate.dispatch = std::move(replacement);
  return candidate;
}

OperatorCandidate OperatorCandidate::with_output_aliasing(OutputAliasing aliasing) const {
  OperatorCandidate candidate = *this;
  candidate.output_aliasing = std::move(aliasing);
  return candidate;
}

// Relations are appended, so chained calls accumulate rather than replace.
OperatorCandidate OperatorCandidate::with_memory_relation(MemoryRelation relation) const {
  OperatorCandidate candidate = *this;
  candidate.memory_relations.push_back(std::move(relation));
  return candidate;
}

// Replaces whatever format policy was set before, including an earlier preserved input.
OperatorCandidate OperatorCandidate::with_preserved_input_layout(std::uint16_t input) const {
  OperatorCandidate candidate = *this;
  candidate.format_policy = operator_format_policy::PreserveInputLayout{input};
  return candidate;
}

// Copies only the operand-facing parts; the operator, dispatch and format policy are not part of
// the requirements.
OperatorRequirements OperatorCandidate::requirements() const {
  return OperatorRequirements{.inputs = inputs,
                              .output = output,
                              .output_aliasing = output_aliasing,
                              .memory_relations = memory_relations};
}

} // namespace tavix_codegen::mid
