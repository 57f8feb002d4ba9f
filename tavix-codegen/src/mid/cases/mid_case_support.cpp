// The scenario cost model, generators and program checks of the mid-level cases.
#include "mid/cases/mid_case_support.hpp"

#include <variant>

#include "tavix_platform/check.hpp"

namespace tavix_codegen::mid::tests {

// Only the operator variant and the output shape are read; dispatch, requirements and input types
// are ignored. For example, an output of shape [3, 6] has an even last extent, so F16 is
// preferred: a matrix product multiplying in F16 costs 0 and one multiplying in F32 costs 1.
std::uint64_t ColumnParityCost::operator_cycles(const MidOperator& mid_operator,
                                                const OperatorDispatch&,
                                                const OperatorRequirements&,
                                                std::span<const TensorType>,
                                                const TensorType& output) const {
  // std::get_if yields null for every alternative other than Gemm, so every operator that is not a
  // matrix product costs 0 cycles.
  const auto* gemm = std::get_if<mid_operator::Gemm>(&mid_operator);
  if (gemm == nullptr)
    return 0;
  const std::vector<std::uint32_t>& extents = output.shape.dimensions;
  // Only the last extent is read, but a rank-one output stops the case here instead of being
  // priced.
  TAVIX_INVARIANT(extents.size() >= 2, "a matrix product's output {} has fewer than two axes",
                  output.shape);
  // Example: an output of [4, 7] has 7 % 2 = 1, so F32 is preferred.
  const Precision preferred =
      extents.back() % 2 == 0 ? Precision{precision::F16{}} : Precision{precision::F32{}};
  // Any multiply precision other than the preferred one costs 1, including precisions that are
  // neither F16 nor F32.
  return gemm->multiply == preferred ? 0 : 1;
}

// Casts are free, so plans that differ only in where they cast cost the same.
std::uint64_t ColumnParityCost::cast_cycles(const TensorType&, const Precision&) const {
  return 0;
}

// Returns a value-initialized cost for every shape, precision, strategy and layout pair, so layout
// choices never change the total.
cost::RearrangementCost ColumnParityCost::rearrangement_cost(const graph::TensorShape&,
                                                             const Precision&,
                                                             const ConversionStrategy&,
                                                             const Layout&, const Layout&) const {
  return {};
}

// The lower bound of 1 keeps every drawn extent nonzero; both ends can be drawn.
std::uint32_t dimension(tavix_platform::CaseRng& rng) {
  return rng.range_inclusive<std::uint32_t>(1, 128);
}

std::uint32_t small_dimension(tavix_platform::CaseRng& rng) {
  return rng.range_inclusive<std::uint32_t>(1, 4);
}

Precision precision(tavix_platform::CaseRng& rng) {
  if (rng.fair_bool())
    return precision::F16{};
  return precision::F32{};
}

// Both arguments are moved into the result; the layout is not checked against the precision.
TensorFormat format(Precision precision, Layout layout) {
  return TensorFormat{.precision = std::move(precision), .layout = std::move(layout)};
}

// Three Booleans are drawn in a fixed order: tiling, then memory class, then precision. Reordering
// them changes every later value that the seeded generator hands to the calling case.
TensorFormat random_format(tavix_platform::CaseRng& rng, std::uint16_t tiles) {
  const TensorTiling tiling = rng.fair_bool()
                                  ? TensorTiling::replicated(tiles)
                                  : TensorTiling::sharded(tensor_axis::FromEnd{2}, tiles);
  Layout layout = Layout::row_major(tiling);
  // Otherwise the layout keeps the memory class that Layout::row_major gave it.
  if (rng.fair_bool())
    layout.memory_class = MemoryClass::Tavix21Interleaved;
  return format(precision(rng), std::move(layout));
}

// The bounds check comes before indexing, so an id from another program fails with the value count
// instead of reading past the vector.
const MidValue& value(const MidGraph& program, MidValueId id) {
  TAVIX_INVARIANT(id.index() < program.values.size(), "{} is not a value of the program ({})", id,
                  program.values.size());
  return program.values[id.index()];
}

void assert_operator_signature(const MidGraph& program, const MidOperation& operation,
                               std::span<const TensorFormat> inputs, const TensorFormat& output) {
  // The count is compared first, so the loop below indexes operation.inputs only within range.
  TAVIX_INVARIANT_EQ(operation.inputs.size(), inputs.size(), "input count of {}",
                     tavix_platform::render(operation.source));
  // Formats are compared position by position, so two swapped inputs fail even when the same
  // formats appear.
  for (std::uint64_t position = 0; position < inputs.size(); ++position)
    TAVIX_INVARIANT_EQ(value(program, operation.inputs[position]).tensor_type.format,
                       inputs[position], "input {} of {}", position,
                       tavix_platform::render(operation.source));
  // Only the first result is compared; any further results go unchecked.
  TAVIX_INVARIANT(!operation.results.empty(), "operation of {} has no result",
                  tavix_platform::render(operation.source));
  TAVIX_INVARIANT_EQ(value(program, operation.results.front()).tensor_type.format, output,
                     "output of {}", tavix_platform::render(operation.source));
}

void assert_conversions_are_explicit(const MidGraph& program,
                                     std::span<const MidOperation> operations) {
  for (const MidOperation& operation : operations) {
    // Only operations with one input and one result are examined; a cast or rearrangement with
    // extra operands is skipped without any check.
    if (operation.inputs.size() != 1 || operation.results.size() != 1)
      continue;
    const TensorType& before = value(program, operation.inputs.front()).tensor_type;
    const TensorType& after = value(program, operation.results.front()).tensor_type;
    // The cast's declared from and to must equal the precisions of its input and result values,
    // and the shape and layout must pass through unchanged.
    if (const auto* cast = std::get_if<mid_operation_kind::CastPrecision>(&operation.kind)) {
      TAVIX_INVARIANT_EQ(cast->from, before.format.precision, "cast of {}",
                         tavix_platform::render(operation.source));
      TAVIX_INVARIANT_EQ(cast->to, after.format.precision, "cast of {}",
                         tavix_platform::render(operation.source));
      TAVIX_INVARIANT_EQ(before.shape, after.shape, "cast of {}",
                         tavix_platform::render(operation.source));
      TAVIX_INVARIANT_EQ(before.format.layout, after.format.layout, "cast of {}",
                         tavix_platform::render(operation.source));
    } else if (const auto* rearrange =
                   std::get_if<mid_operation_kind::Rearrange>(&operation.kind)) {
      // This mirrors the cast checks with the roles swapped: the declared layouts must match the
      // values, and shape and precision must stay the same. Other one-in, one-out kinds pass
      // silently.
      TAVIX_INVARIANT_EQ(rearrange->from, before.format.layout, "rearrangement of {}",
                         tavix_platform::render(operation.source));
      TAVIX_INVARIANT_EQ(rearrange->to, after.format.layout, "rearrangement of {}",
                         tavix_platform::render(operation.source));
      TAVIX_INVARIANT_EQ(before.shape, after.shape, "rearrangement of {}",
                         tavix_platform::render(operation.source));
      TAVIX_INVARIANT_EQ(before.format.precision, after.format.precision, "rearrangement of {}",
                         tavix_platform::render(operation.source));
    }
  }
}

} // namespace tavix_codegen::mid::tests
