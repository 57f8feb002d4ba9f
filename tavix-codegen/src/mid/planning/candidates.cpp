// The operator candidates of a tile count and of the active tile counts below it, and the
// matrix-product and pointwise candidate constructors they are made of.
#include "tavix_codegen/mid/planning/candidates.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "mid/planning/first_occurrences.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::mid {

namespace {

// Inner block of every panel GEMM candidate here, reused as the kernel and dispatch inner block in
// blocked_gemm_dispatch.
constexpr std::uint32_t PANEL_INNER = 64;
// Output column blocks below this count as narrow: row-sharded candidates skip them, and grid
// candidates keep them only for resident interleaved weights. It is also the column block of the
// row-sharded weight layout.
constexpr std::uint32_t WIDE_OUTPUT_COLUMN_BLOCK = 64;
// Alignments given to every operand requirement of GEMM and pointwise candidates respectively.
constexpr std::uint32_t GEMM_ALIGNMENT = 32;
constexpr std::uint32_t POINTWISE_ALIGNMENT = 8;
// Bytes the matrix unit may read past the end of a left-operand row.
constexpr std::uint32_t F16_LEFT_TAIL = 16;
// The tail follows the precision: grid placements and row-sharded variants pair F16 with the
// shorter tail and F32 with this one.
constexpr std::uint32_t F32_LEFT_TAIL = 32;

// Default GEMM options; accumulation follows the multiply precision through
// gemm_accumulation_precision.
mid_operator::Gemm gemm_operator(const Precision& precision) {
  return mid_operator::Gemm{.options = graph::GemmOptions{},
                            .multiply = precision,
                            .accumulate = gemm_accumulation_precision(precision)};
}

// The one memory relation of every matrix-unit candidate: the output never shares a memory
// element with the left operand.
MemoryRelation output_apart_from_left() {
  return memory_relation::DistinctElements{{memory_operand::Output{}, memory_operand::Input{0}}};
}

bool is_f16(const Precision& precision) {
  return std::holds_alternative<precision::F16>(precision);
}

// One combination of multiply precision, matching left tail and weight placement to try on a grid.
struct GridPlacement {
  Precision precision;
  std::uint32_t left_tail = 0;
  PanelWeightPlacement weights;
};

std::vector<GridPlacement> grid_placements(std::uint16_t rows) {
  using enum MemoryClass;
  // Every grid tries these three resident placements; F32 is only tried with standard-class
  // weights.
  std::vector<GridPlacement> placements{
      {precision::F16{}, F16_LEFT_TAIL, PanelWeightPlacement::resident(Tavix21Standard)},
      {precision::F16{}, F16_LEFT_TAIL, PanelWeightPlacement::resident(Tavix21Interleaved)},
      {precision::F32{}, F32_LEFT_TAIL, PanelWeightPlacement::resident(Tavix21Standard)}};
  // Sharding weights over inner partitions needs more than one row partition; sharded(rows) uses
  // one inner partition per row partition.
  if (rows > 1) {
    placements.push_back(
        {precision::F16{}, F16_LEFT_TAIL, PanelWeightPlacement::sharded(rows, Tavix21Standard)});
    placements.push_back(
        {precision::F16{}, F16_LEFT_TAIL, PanelWeightPlacement::sharded(rows, Tavix21Interleaved)});
    placements.push_back(
        {precision::F32{}, F32_LEFT_TAIL, PanelWeightPlacement::sharded(rows, Tavix21Standard)});
  }
  // An even row count above 2 adds a two-way interleaved split: rows 4 gives 3 + 3 + 1 = 7
  // placements, rows 2 gives 6 and rows 1 gives 3.
  if (rows > 2 && rows % 2 == 0)
    placements.push_back(
        {precision::F16{}, F16_LEFT_TAIL, PanelWeightPlacement::sharded(2, Tavix21Interleaved)});
  return placements;
}

void append_grid_gemm_candidates(std::uint16_t tile_count,
                                 std::vector<OperatorCandidate>& candidates) {
  // Every divisor of tile_count becomes a column count, largest first, with rows = tile_count /
  // columns; tile_count 6 gives 6x1, 3x2, 2x3 and 1x6 (columns by rows). tile_count 0 runs no
  // iteration.
  for (std::uint16_t columns = tile_count; columns >= 1; --columns) {
    if (tile_count % columns != 0)
      continue;
    const auto rows = static_cast<std::uint16_t>(tile_count / columns);
    const PanelGridShape grid{.tile_count = tile_count,
                              .row_partitions = rows,
                              .column_partitions = columns,
                              .order = GridOrder::ColumnsFast};
    for (const GridPlacement& placement : grid_placements(rows)) {
      // Narrow output blocks pay off only for resident interleaved weights.
      const bool narrow_blocks_allowed =
          placement.weights.inner_partitions == 1 &&
          placement.weights.memory_class == MemoryClass::Tavix21Interleaved;
      // F16 tries 64, 128 and 32-column blocks and F32 only 64, so the 32 block survives only with
      // resident interleaved F16 weights.
      for (const std::uint32_t output_columns : panel_output_column_blocks(placement.precision)) {
        if (output_columns < WIDE_OUTPUT_COLUMN_BLOCK && !narrow_blocks_allowed)
          continue;
        OperatorCandidate candidate = panel_grid_gemm_operator_candidate(
            placement.precision, PANEL_INNER, placement.left_tail, output_columns, grid,
            placement.weights);
        // F16 with standard-class weights, resident or sharded, also yields a second candidate
        // whose weight input stages locally to match the remote copy. push_back copies the
        // candidate before it is changed, so both versions are kept.
        const bool staged_copy = is_f16(placement.precision) &&
                                 placement.weights.memory_class == MemoryClass::Tavix21Standard;
        candidates.push_back(candidate);
        if (!staged_copy)
          continue;
        candidate.inputs[1].local_staging = LocalOperandStaging::MatchRemote;
        candidates.push_back(std::move(candidate));
      }
    }
  }
}

// Narrow blocks are skipped here, giving three candidates per tile count: F16 with 64 and 128
// columns, and F32 with 64.
void append_row_sharded_gemm_candidates(std::uint16_t tile_count,
                                        std::vector<OperatorCandidate>& candidates) {
  const std::pair<Precision, std::uint32_t> variants[] = {{precision::F16{}, F16_LEFT_TAIL},
                                                          {precision::F32{}, F32_LEFT_TAIL}};
  for (const auto& [precision, left_tail] : variants)
    for (const std::uint32_t output_columns : panel_output_column_blocks(precision))
      if (output_columns >= WIDE_OUTPUT_COLUMN_BLOCK)
        candidates.push_back(panel_gemm_operator_candidate(precision, PANEL_INNER, left_tail,
                                                           output_columns, tile_count));
}

void append_pointwise_candidates(std::uint16_t tile_count,
                                 std::vector<OperatorCandidate>& candidates) {
  // Formats for this tile count; the F16 panel-left-result format is used only for GELU, not for
  // Add.
  const TensorFormat panel_left_result_f16{precision::F16{}, Layout::panel_left_result(tile_count)};
  const TensorFormat rows_f16{precision::F16{}, Layout::row_sharded(tile_count)};
  const TensorFormat rows_f32{precision::F32{}, Layout::row_sharded(tile_count)};
  const TensorFormat heads_f16{precision::F16{}, Layout::head_sharded(tile_count)};
  const TensorFormat heads_f32{precision::F32{}, Layout::head_sharded(tile_count)};

  // GELU keeps its input format and may write over its input.
  for (const TensorFormat* format : {&panel_left_result_f16, &rows_f16, &rows_f32})
    candidates.push_back(format_preserving_unary_candidate(mid_operator::Gelu{}, *format));

  const mid_operator::Add add{graph::AddOptions{}};
  const output_aliasing::MayAliasInputs either_input{{0, 1}};
  // Add on row-sharded F16 and F32, both inputs in the output format; the output may alias either
  // input.
  for (const TensorFormat* format : {&rows_f16, &rows_f32}) {
    const TensorFormat inputs[] = {*format, *format};
    candidates.push_back(
        pointwise_operator_candidate(add, inputs, *format).with_output_aliasing(either_input));
  }

  // Attention takes three F16 head-sharded inputs and produces an F32 head-sharded output with F32
  // accumulation; no output aliasing is set.
  const TensorFormat attention_inputs[] = {heads_f16, heads_f16, heads_f16};
  candidates.push_back(pointwise_operator_candidate(
      mid_operator::FlashAttention{.options = graph::AttentionOptions{},
                                   .accumulate = AccumulationPrecision::F32},
      attention_inputs, heads_f32));
}

} // namespace

// Resident means one inner partition; panel_grid_gemm_operator_candidate gives one partition in
// the standard class the grid-aligned weight layout.
PanelWeightPlacement PanelWeightPlacement::resident(MemoryClass memory_class) {
  return PanelWeightPlacement{.inner_partitions = 1, .memory_class = memory_class};
}

PanelWeightPlacement PanelWeightPlacement::sharded(std::uint16_t inner_partitions,
                                                   MemoryClass memory_class) {
  return PanelWeightPlacement{.inner_partitions = inner_partitions, .memory_class = memory_class};
}

// The capacity itself, then each power of two not above it, descending, without repeating the
// capacity: 12 gives 12, 8, 4, 2, 1, and 8 gives 8, 4, 2, 1. A capacity of 0 gives the single
// count 0.
std::vector<std::uint16_t> candidate_active_tile_counts(std::uint16_t capacity) {
  if (capacity == 0)
    return {0};
  std::vector<std::uint16_t> counts{capacity};
  std::uint16_t power = 1;
  // The first condition keeps power * 2 within the uint16 range before it is compared with the
  // capacity.
  while (power <= std::numeric_limits<std::uint16_t>::max() / 2 && power * 2 <= capacity)
    power = static_cast<std::uint16_t>(power * 2);
  // Halving 1 gives 0 in integer division, which ends the loop.
  for (; power >= 1; power = static_cast<std::uint16_t>(power / 2))
    if (power != capacity)
      counts.push_back(power);
  return counts;
}

namespace detail {

// Adds counts below the capacity that are whole multiples of a shape extent, but not below half
// the capacity rounded up. With capacity 12 and extents 5, 7 and 4, it adds 10 and 7; 4 gives 12,
// the capacity itself, and is skipped. Extents of 0 or 1 and extents above the capacity are
// ignored. Counts may repeat.
void collect_shape_aware_tile_counts(std::uint16_t capacity, const graph::TensorShape& shape,
                                     std::vector<std::uint16_t>& counts) {
  const std::uint16_t minimum = tavix_platform::div_ceil<std::uint16_t>(capacity, 2);
  for (const std::uint32_t extent : shape.dimensions) {
    if (extent <= 1 || extent > capacity)
      continue;
    const auto count = static_cast<std::uint16_t>(capacity / extent * extent);
    if (count >= minimum && count < capacity)
      counts.push_back(count);
  }
}

// Sorting largest first puts equal counts side by side, so std::unique can drop the repeats.
std::vector<std::uint16_t> finish_shape_aware_tile_counts(std::vector<std::uint16_t> counts) {
  std::sort(counts.begin(), counts.end(), std::greater<>());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

} // namespace detail

// Candidates for tile_count come first, then those of each smaller active count; a candidate
// repeated across counts keeps its first position, the one from the larger count.
std::vector<OperatorCandidate> default_operator_candidates(std::uint16_t tile_count) {
  std::vector<OperatorCandidate> candidates;
  for (const std::uint16_t count : candidate_active_tile_counts(tile_count))
    for (OperatorCandidate& candidate : operator_candidates_for_tile_count(count))
      candidates.push_back(std::move(candidate));
  return detail::first_occurrences(std::move(candidates));
}

// Order within one tile count: grid GEMMs, row-sharded GEMMs, then pointwise; any later entry
// equal to an earlier one is dropped.
std::vector<OperatorCandidate> operator_candidates_for_tile_count(std::uint16_t tile_count) {
  std::vector<OperatorCandidate> candidates;
  append_grid_gemm_candidates(tile_count, candidates);
  append_row_sharded_gemm_candidates(tile_count, candidates);
  append_pointwise_candidates(tile_count, candidates);
  return detail::first_occurrences(std::move(candidates));
}

OperatorCandidate panel_gemm_operator_candidate(Precision precision, std::uint16_t inner,
                                                std::uint32_t left_tail,
                                                std::uint32_t output_columns,
                                                std::uint16_t tile_count) {
  // F16 results use the panel-left-result layout and F32 results the panel-output layout.
  const Layout output_layout =
      is_f16(precision) ? Layout::panel_left_result(tile_count) : Layout::panel_output(tile_count);
  const mid_operator::Gemm op = gemm_operator(precision);
  // The left operand carries the read tail and is materialized per dispatch slice; the weights use
  // a standard-class block-major layout.
  std::vector<OperandRequirement> inputs{
      OperandRequirement::create(TensorFormat{precision, Layout::panel_left(inner, tile_count)},
                                 GEMM_ALIGNMENT)
          .with_access_tail(left_tail)
          .with_materialization(OperandMaterialization::DispatchSlices),
      OperandRequirement::create(
          TensorFormat{precision, Layout::block_major_matrix_storage(
                                      inner, WIDE_OUTPUT_COLUMN_BLOCK, tile_count, 1, 1,
                                      MemoryClass::Tavix21Standard)},
          GEMM_ALIGNMENT)};
  return OperatorCandidate::create(
             op, std::move(inputs),
             OperandRequirement::create(TensorFormat{precision, output_layout}, GEMM_ALIGNMENT))
      .with_memory_relation(output_apart_from_left())
      .with_dispatch(blocked_gemm_dispatch(op, output_columns));
}

OperatorCandidate panel_grid_gemm_operator_candidate(Precision precision, std::uint16_t inner,
                                                     std::uint32_t left_tail,
                                                     std::uint32_t output_columns,
                                                     const PanelGridShape& grid,
                                                     const PanelWeightPlacement& weights) {
  // The weight layout divides row partitions by inner_partitions, so zero must be rejected first.
  TAVIX_INVARIANT(weights.inner_partitions != 0,
                  "weight placement without inner partitions on a {}x{} grid", grid.row_partitions,
                  grid.column_partitions);
  // Resident standard weights follow the same row-by-column grid as the output. Every other
  // placement is stored split by columns, inner partitions and row_partitions / inner_partitions:
  // 4 rows sharded 2 ways gives 2, and sharded(rows) gives 1.
  const bool resident_standard =
      weights.inner_partitions == 1 && weights.memory_class == MemoryClass::Tavix21Standard;
  const Layout weight_layout =
      resident_standard
          ? Layout::block_major_matrix_grid(inner, output_columns, grid.tile_count,
                                            grid.row_partitions, grid.column_partitions, grid.order)
          : Layout::block_major_matrix_storage(
                inner, output_columns, grid.column_partitions, weights.inner_partitions,
                static_cast<std::uint16_t>(grid.row_partitions / weights.inner_partitions),
                weights.memory_class);
  const Layout output_layout =
      is_f16(precision)
          ? Layout::panel_left_result_grid(output_columns, grid.tile_count, grid.row_partitions,
                                           grid.column_partitions, grid.order)
          : Layout::panel_output_grid(output_columns, grid.tile_count, grid.row_partitions,
                                      grid.column_partitions, grid.order);
  const mid_operator::Gemm op = gemm_operator(precision);
  std::vector<OperandRequirement> inputs{
      OperandRequirement::create(
          TensorFormat{precision,
                       Layout::panel_left_grid(inner, grid.tile_count, grid.row_partitions,
                                               grid.column_partitions, grid.order)},
          GEMM_ALIGNMENT)
          .with_access_tail(left_tail)
          .with_materialization(OperandMaterialization::DispatchSlices),
      OperandRequirement::create(TensorFormat{precision, weight_layout}, GEMM_ALIGNMENT)};
  return OperatorCandidate::create(
             op, std::move(inputs),
             OperandRequirement::create(TensorFormat{precision, output_layout}, GEMM_ALIGNMENT))
      .with_memory_relation(output_apart_from_left())
      .with_dispatch(blocked_gemm_dispatch(op, output_columns));
}

// The initialize and accumulate kernels differ only in mode; both use standard weight loads and
// the fixed 64 inner block. The result is output stationary in normal orientation, which
// parallel_gemm_problem requires of a seed.
OperatorDispatch blocked_gemm_dispatch(const MidOperator& op, std::uint32_t output_columns) {
  const auto* gemm = std::get_if<mid_operator::Gemm>(&op);
  if (gemm == nullptr)
    TAVIX_UNREACHABLE("internal error: entered unreachable code: blocked GEMM dispatch requires a "
                      "GEMM operator");
  const tile_kernel_spec::Gemm initialize{.multiply = gemm->multiply,
                                          .accumulate = gemm->accumulate,
                                          .mode = GemmKernelMode::Initialize,
                                          .weights = GemmWeightLoad::Standard,
                                          .inner_block = PANEL_INNER,
                                          .output_columns = output_columns};
  tile_kernel_spec::Gemm accumulate = initialize;
  accumulate.mode = GemmKernelMode::Accumulate;
  return operator_dispatch::BlockedGemm{.initialize = initialize,
                                        .accumulate = accumulate,
                                        .inner_block = PANEL_INNER,
                                        .output_column_block = output_columns,
                                        .orientation = GemmOrientation::Normal,
                                        .distribution = gemm_distribution::OutputStationary{}};
}

// The 64-column block comes first and is the only F32 choice; this order sets the order of the
// GEMM candidates built from it.
std::vector<std::uint32_t> panel_output_column_blocks(const Precision& precision) {
  if (is_f16(precision))
    return {64, 128, 32};
  return {64};
}

AccumulationPrecision gemm_accumulation_precision(const Precision& precision) {
  return std::holds_alternative<precision::F32>(precision) ? AccumulationPrecision::F32
                                                           : AccumulationPrecision::F16;
}

// Every input and the output get the pointwise alignment, and inputs keep their order.
OperatorCandidate pointwise_operator_candidate(MidOperator op, std::span<const TensorFormat> inputs,
                                               const TensorFormat& output) {
  std::vector<OperandRequirement> requirements;
  requirements.reserve(inputs.size());
  for (const TensorFormat& format : inputs)
    requirements.push_back(OperandRequirement::create(format, POINTWISE_ALIGNMENT));
  return OperatorCandidate::create(std::move(op), std::move(requirements),
                                   OperandRequirement::create(output, POINTWISE_ALIGNMENT));
}

// The single input and the output share one format; the input layout is preserved, and the output
// may alias input 0.
OperatorCandidate format_preserving_unary_candidate(MidOperator op, const TensorFormat& format) {
  const TensorFormat inputs[] = {format};
  return pointwise_operator_candidate(std::move(op), inputs, format)
      .with_preserved_input_layout(0)
      .with_output_aliasing(output_aliasing::MayAliasInputs{{0}});
}

} // namespace tavix_codegen::mid
