// Operator planning checked against a second, plain implementation of its rules written apart
// from the planner: active tile counts, the catalogue of one tile count, the grid search with its
// frontier and variants, the parameter-storage grid, tile-local splits and the retention choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "../support.hpp"
#include "mid/planning/parallel_gemm_grid.hpp"
#include "mid/planning/precise_retention.hpp"
#include "planning_test_support.hpp"
#include "tavix_codegen/cost/memoized_cost_model.hpp"
#include "tavix_codegen/mid/planning/candidates.hpp"
#include "tavix_codegen/mid/planning/parallel_gemm.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/mid/planning/plans.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::mid {
namespace {

using testing::U64_MAX;
using enum MemoryClass;
using graph::TensorShape;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

u64 sat_mul(u64 a, u64 b) {
  u64 result = 0;
  return __builtin_mul_overflow(a, b, &result) ? U64_MAX : result;
}
u64 sat_add(u64 a, u64 b) {
  u64 result = 0;
  return __builtin_add_overflow(a, b, &result) ? U64_MAX : result;
}
u64 ceil_div(u64 a, u64 b) {
  return a / b + (a % b != 0 ? 1 : 0);
}
u16 clamp16(u64 value) {
  return static_cast<u16>(std::min<u64>(value, 65535));
}
u32 clamp32(u64 value) {
  return static_cast<u32>(std::min<u64>(value, 4294967295u));
}

// ---------------------------------------------------------------------------------------------
// Active tile counts.

std::vector<u16> reference_active_counts(u16 capacity) {
  // Capacity 0 yields the single count 0. Otherwise the list starts with the capacity itself, then
  // adds every power of two not above it in descending order, skipping one that equals the
  // capacity. For example, 12 gives {12, 8, 4, 2, 1} and 8 gives {8, 4, 2, 1}.
  if (capacity == 0)
    return {0};
  std::vector<u16> counts{capacity};
  // The power is held in a u32 and capped at 32768, so doubling it never leaves the u16 range that
  // the pushed values are narrowed to.
  u32 power = 1;
  while (power * 2 <= 65535 && power * 2 <= capacity)
    power *= 2;
  for (; power >= 1; power /= 2)
    if (std::find(counts.begin(), counts.end(), power) == counts.end())
      counts.push_back(static_cast<u16>(power));
  return counts;
}

// For each extent d with 2 <= d <= capacity (and d <= 65535), the candidate count is the largest
// multiple of d not above capacity. It is kept only when it is at least half the capacity (rounded
// up) and strictly below it. For capacity 10, extents 3, 4, 6 and 7 give 9, 8, 6 and 7, while 5
// and 10 give 10 and are dropped.
std::vector<u16> reference_shape_aware(u16 capacity, const std::vector<TensorShape>& shapes) {
  const u64 minimum = ceil_div(capacity, 2);
  // A std::greater set both removes duplicate counts from different extents and yields them in
  // descending order.
  std::set<u16, std::greater<>> counts;
  for (const TensorShape& shape : shapes)
    for (const u32 extent : shape.dimensions) {
      // Extents 0 and 1 are skipped, and so are extents above the capacity, for which the division
      // below would give zero.
      if (extent > 65535 || extent <= 1 || extent > capacity)
        continue;
      const u64 count = capacity / extent * extent;
      if (count >= minimum && count < capacity)
        counts.insert(static_cast<u16>(count));
    }
  return {counts.begin(), counts.end()};
}

TEST(PlansAgainstReference, ActiveTileCountsAgreeWithTheRules) {
  // Every capacity up to 299 is checked, then a stride of 251 up to the top. That stride does not
  // land on 65535, which is why the next assertion checks the top value by itself.
  for (u32 capacity = 0; capacity <= 65535; capacity += (capacity < 300 ? 1 : 251))
    ASSERT_EQ(candidate_active_tile_counts(static_cast<u16>(capacity)),
              reference_active_counts(static_cast<u16>(capacity)))
        << capacity;
  EXPECT_EQ(candidate_active_tile_counts(65535), reference_active_counts(65535));
  // These extents sit at the u16 limit. For capacity 65535 the minimum is 32768: extent 2 gives
  // 65534 (kept), extent 32768 gives 32768 (kept), and extents 65535, 21845 and 3 all give 65535,
  // which equals the capacity and is dropped.
  for (const u16 capacity : {u16{65535}, u16{65534}, u16{32768}})
    EXPECT_EQ(shape_aware_active_tile_counts(capacity,
                                             std::vector<TensorShape>{{65535, 32768, 2, 21845, 3}}),
              reference_shape_aware(capacity, {{65535, 32768, 2, 21845, 3}}))
        << capacity;

  // A fixed seed makes every generated case reproducible from its iteration number.
  tavix_platform::CaseRng rng(0x243F6A8885A308D3);
  for (int iteration = 0; iteration < 2000; ++iteration) {
    // Half the draws use small capacities, where extents from the small range actually divide into
    // them.
    const u16 capacity =
        rng.fair_bool() ? rng.range_inclusive<u16>(0, 80) : rng.range_inclusive<u16>(0, 65535);
    // Shapes may be empty or rank 0. Axes mix small extents, including 0 and 1, with full u32
    // values that exercise the above-65535 filter.
    std::vector<TensorShape> shapes(rng.range_inclusive<std::size_t>(0, 3));
    for (TensorShape& shape : shapes)
      for (std::size_t axis = rng.range_inclusive<std::size_t>(0, 4); axis > 0; --axis)
        shape.dimensions.push_back(rng.fair_bool() ? rng.range_inclusive<u32>(0, 90)
                                                   : rng.next_u32());
    ASSERT_EQ(shape_aware_active_tile_counts(capacity, shapes),
              reference_shape_aware(capacity, shapes))
        << iteration;
  }
}

// ---------------------------------------------------------------------------------------------
// The catalogue of one tile count, rebuilt entry by entry.

// A matrix-unit product of the catalogue: left operand, weights and result in these layouts.
OperatorCandidate reference_gemm_candidate(bool f16, u32 output_columns, Layout left_layout,
                                           Layout weights, Layout output) {
  // F16 products accumulate in F16 and F32 products in F32. The initialize and accumulate kernels
  // below are identical apart from their mode, with a fixed inner block of 64.
  const Precision precision = f16 ? Precision{precision::F16{}} : Precision{precision::F32{}};
  const mid_operator::Gemm op{graph::GemmOptions{}, precision,
                              f16 ? AccumulationPrecision::F16 : AccumulationPrecision::F32};
  const tile_kernel_spec::Gemm initialize{
      precision, op.accumulate, GemmKernelMode::Initialize, GemmWeightLoad::Standard,
      64,        output_columns};
  tile_kernel_spec::Gemm accumulate = initialize;
  accumulate.mode = GemmKernelMode::Accumulate;
  // The left operand is dispatched in slices. Its tail of 16 bytes for F16 and 32 bytes for F32 is
  // 8 elements either way.
  OperandRequirement left =
      OperandRequirement::create(TensorFormat{precision, std::move(left_layout)}, 32);
  left.access_tail_bytes = f16 ? 16 : 32;
  left.materialization = OperandMaterialization::DispatchSlices;
  // The candidate is output-stationary in normal orientation. Its single memory relation requires
  // the output and the left operand (input 0) to hold distinct elements.
  return OperatorCandidate{
      .operator_ = op,
      .dispatch = operator_dispatch::BlockedGemm{initialize, accumulate, 64, output_columns,
                                                 GemmOrientation::Normal,
                                                 gemm_distribution::OutputStationary{}},
      .format_policy = operator_format_policy::Concrete{},
      .inputs = {left, OperandRequirement::create(TensorFormat{precision, std::move(weights)}, 32)},
      .output = OperandRequirement::create(TensorFormat{precision, std::move(output)}, 32),
      .output_aliasing = output_aliasing::Fresh{},
      .memory_relations = {
          memory_relation::DistinctElements{{memory_operand::Output{}, memory_operand::Input{0}}}}};
}

OperatorCandidate reference_grid_candidate(bool f16, u32 output_columns, u16 tiles, u16 rows,
                                           u16 columns, u16 inner_partitions, MemoryClass memory) {
  const GridOrder order = GridOrder::ColumnsFast;
  // Weights use the grid layout only for an unpartitioned inner axis in standard memory. Every
  // other entry uses block-major storage split into inner partitions of rows / inner_partitions
  // rows each; for example, 4 rows and 2 inner partitions give 2 partitions of 2 rows.
  Layout weights =
      inner_partitions == 1 && memory == Tavix21Standard
          ? Layout::block_major_matrix_grid(64, output_columns, tiles, rows, columns, order)
          : Layout::block_major_matrix_storage(64, output_columns, columns, inner_partitions,
                                               static_cast<u16>(rows / inner_partitions), memory);
  // F16 results use the left-result panel grid, so a result can feed a later product directly. F32
  // results use the output panel grid. Both use columns-fast order, as the left operand does.
  Layout output = f16 ? Layout::panel_left_result_grid(output_columns, tiles, rows, columns, order)
                      : Layout::panel_output_grid(output_columns, tiles, rows, columns, order);
  return reference_gemm_candidate(f16, output_columns,
                                  Layout::panel_left_grid(64, tiles, rows, columns, order),
                                  std::move(weights), std::move(output));
}

OperatorCandidate reference_row_sharded_candidate(bool f16, u32 output_columns, u16 tiles) {
  // The row-sharded form keeps its weights as 64x64 block-major storage over all tiles in standard
  // memory, with no grid.
  return reference_gemm_candidate(
      f16, output_columns, Layout::panel_left(64, tiles),
      Layout::block_major_matrix_storage(64, 64, tiles, 1, 1, Tavix21Standard),
      f16 ? Layout::panel_left_result(tiles) : Layout::panel_output(tiles));
}

// The grid entries come first: one block of entries per divisor of the tile count, taken from
// columns = tiles down to 1, so rows grows as columns shrinks. Six tiles give (rows, columns) =
// (1, 6), (2, 3), (3, 2), (6, 1). Zero tiles make the loop empty, so only the row-sharded and
// pointwise entries remain.
std::vector<OperatorCandidate> reference_catalogue(u16 tiles) {
  std::vector<OperatorCandidate> list;
  for (u32 columns = tiles; columns >= 1; --columns) {
    if (tiles % columns != 0)
      continue;
    const auto rows = static_cast<u16>(tiles / columns);
    struct Entry {
      bool f16;
      u16 inner_partitions;
      MemoryClass memory;
    };
    // Every grid shape gets the three unpartitioned entries. When there is more than one row, it
    // also gets the same three partitioned over all rows.
    std::vector<Entry> entries{
        {true, 1, Tavix21Standard}, {true, 1, Tavix21Interleaved}, {false, 1, Tavix21Standard}};
    if (rows > 1) {
      entries.push_back({true, rows, Tavix21Standard});
      entries.push_back({true, rows, Tavix21Interleaved});
      entries.push_back({false, rows, Tavix21Standard});
    }
    // A two-way interleaved split is added only for even row counts above 2. With rows == 2 the
    // rows-wide entry above already is that split.
    if (rows > 2 && rows % 2 == 0)
      entries.push_back({true, 2, Tavix21Interleaved});
    for (const Entry& entry : entries) {
      // F16 entries try output column blocks 64, 128 and 32, in that order. F32 entries try only
      // 64.
      const std::vector<u32> blocks =
          entry.f16 ? std::vector<u32>{64, 128, 32} : std::vector<u32>{64};
      for (const u32 block : blocks) {
        // Block 32 survives only for unpartitioned interleaved weights. Blocks 64 and 128 apply to
        // every entry.
        if (block < 64 && !(entry.inner_partitions == 1 && entry.memory == Tavix21Interleaved))
          continue;
        OperatorCandidate candidate =
            reference_grid_candidate(entry.f16, block, tiles, rows, static_cast<u16>(columns),
                                     entry.inner_partitions, entry.memory);
        list.push_back(candidate);
        // F16 standard-memory entries are emitted twice, the second copy staging its weights as
        // MatchRemote.
        if (entry.f16 && entry.memory == Tavix21Standard) {
          candidate.inputs[1].local_staging = LocalOperandStaging::MatchRemote;
          list.push_back(candidate);
        }
      }
    }
  }
  list.push_back(reference_row_sharded_candidate(true, 64, tiles));
  list.push_back(reference_row_sharded_candidate(true, 128, tiles));
  list.push_back(reference_row_sharded_candidate(false, 64, tiles));

  // Pointwise candidates create every operand requirement with 8 and carry no memory relations.
  const auto pointwise = [](MidOperator op, std::vector<TensorFormat> inputs, TensorFormat output,
                            OperatorFormatPolicy policy, OutputAliasing aliasing,
                            OperatorDispatch dispatch) {
    std::vector<OperandRequirement> requirements;
    for (TensorFormat& format : inputs)
      requirements.push_back(OperandRequirement::create(std::move(format), 8));
    return OperatorCandidate{op,
                             std::move(dispatch),
                             policy,
                             std::move(requirements),
                             OperandRequirement::create(std::move(output), 8),
                             std::move(aliasing),
                             {}};
  };
  const TensorFormat panel{precision::F16{}, Layout::panel_left_result(tiles)};
  const TensorFormat rows16{precision::F16{}, Layout::row_sharded(tiles)};
  const TensorFormat rows32{precision::F32{}, Layout::row_sharded(tiles)};
  const TensorFormat heads16{precision::F16{}, Layout::head_sharded(tiles)};
  const TensorFormat heads32{precision::F32{}, Layout::head_sharded(tiles)};
  const OperatorDispatch gelu =
      operator_dispatch::Pointwise{tile_kernel_spec::Gelu{}, PointwiseInputMapping::TileLocal};
  // Gelu preserves the layout of its one input and may write in place over it, in three formats.
  for (const TensorFormat& format : {panel, rows16, rows32})
    list.push_back(pointwise(mid_operator::Gelu{}, {format}, format,
                             operator_format_policy::PreserveInputLayout{0},
                             output_aliasing::MayAliasInputs{{0}}, gelu));
  // Add broadcasts its inputs to the output and is offered only in the two row-sharded formats.
  for (const TensorFormat& format : {rows16, rows32})
    list.push_back(
        pointwise(mid_operator::Add{graph::AddOptions{}}, {format, format}, format,
                  operator_format_policy::Concrete{}, output_aliasing::MayAliasInputs{{0, 1}},
                  operator_dispatch::Pointwise{tile_kernel_spec::Add{},
                                               PointwiseInputMapping::BroadcastToOutput}));
  // Attention takes three F16 head-sharded operands and produces F32 with a fresh output.
  list.push_back(pointwise(
      mid_operator::FlashAttention{graph::AttentionOptions{}, AccumulationPrecision::F32},
      {heads16, heads16, heads16}, heads32, operator_format_policy::Concrete{},
      output_aliasing::Fresh{},
      operator_dispatch::Pointwise{
          tile_kernel_spec::FlashAttention{graph::AttentionOptions{}, AccumulationPrecision::F32},
          PointwiseInputMapping::TileLocal}));

  // Duplicates are removed with operator==, keeping each first occurrence and the order of the
  // list built above.
  std::vector<OperatorCandidate> kept;
  for (OperatorCandidate& candidate : list)
    if (std::find(kept.begin(), kept.end(), candidate) == kept.end())
      kept.push_back(std::move(candidate));
  return kept;
}

TEST(PlansAgainstReference, CatalogueOfOneTileCountAgreesWithTheRules) {
  // The catalogue is compared exhaustively for small counts, then for a few larger counts with
  // many divisors.
  for (u32 tiles = 0; tiles <= 40; ++tiles)
    ASSERT_EQ(operator_candidates_for_tile_count(static_cast<u16>(tiles)),
              reference_catalogue(static_cast<u16>(tiles)))
        << tiles;
  for (const u16 tiles : {u16{64}, u16{96}, u16{1472}})
    ASSERT_EQ(operator_candidates_for_tile_count(tiles), reference_catalogue(tiles)) << tiles;

  // The default list: every active count's catalogue, first occurrence kept.
  for (const u16 tiles : {u16{0}, u16{1}, u16{6}, u16{12}}) {
    // The default list concatenates the catalogue of each active count in reference order and
    // drops any later repeat. For example, 12 tiles chain the catalogues of 12, 8, 4, 2 and 1.
    std::vector<OperatorCandidate> expected;
    for (const u16 count : reference_active_counts(tiles))
      for (OperatorCandidate& candidate : reference_catalogue(count))
        if (std::find(expected.begin(), expected.end(), candidate) == expected.end())
          expected.push_back(std::move(candidate));
    EXPECT_EQ(default_operator_candidates(tiles), expected) << tiles;
    EXPECT_EQ(PipelineConfig::create(tiles).operator_candidates, expected) << tiles;
  }
}

TEST(PlansAgainstReference, ActiveCountReplacementAgreesWithTheRules) {
  tavix_platform::CaseRng rng(0x1F83D9ABFB41BD6B);
  for (int iteration = 0; iteration < 60; ++iteration) {
    // Requested counts may be 0 or exceed the tile count, and may repeat.
    const u16 tile_count = rng.range_inclusive<u16>(0, 9);
    std::vector<u16> counts(rng.range_inclusive<std::size_t>(0, 4));
    for (u16& count : counts)
      count = rng.range_inclusive<u16>(0, 10);
    // Counts of 0 or above the tile count contribute nothing. A candidate is dropped only when it
    // equals the one just appended, so a count listed twice contributes its catalogue twice: its
    // first entry differs from the attention entry that closes the previous copy.
    std::vector<OperatorCandidate> expected;
    for (const u16 count : counts)
      if (count != 0 && count <= tile_count)
        for (OperatorCandidate& candidate : reference_catalogue(count))
          if (expected.empty() || !(expected.back() == candidate))
            expected.push_back(std::move(candidate));
    const PipelineConfig config =
        PipelineConfig::create(tile_count).with_active_tile_counts(counts);
    ASSERT_EQ(config.operator_candidates, expected) << iteration;
    // Giving explicit counts switches shape-aware counting off.
    EXPECT_FALSE(config.shape_aware_active_tile_counts);
  }
}

// ---------------------------------------------------------------------------------------------
// The parallel-reduction grid search.

struct ReferenceProblem {
  // True for normal orientation; false means the operands are swapped, so the result is computed
  // transposed.
  bool normal = true;
  // Inner is the left operand's last extent, and normal_rows its second-last. Rows and columns are
  // the result's extents in the chosen orientation.
  u32 inner = 0, normal_rows = 0, rows = 0, columns = 0;
  // Product of the left operand's leading axes, saturating. It starts at 1 so that a rank-2
  // operand has one outer row.
  u64 outer_rows = 1;
  // Taken from the candidate's output tiling.
  u16 tiles = 0;
  // Columns and inner extent counted in 16-element groups, rounded up.
  u64 column_groups = 0, inner_groups = 0;
  // Element sizes of the physical left operand, physical right operand and output.
  u64 left_bytes = 0, right_bytes = 0, output_bytes = 0;
};

// F32 is 4 bytes and F16 is 2. Every other precision, such as the F8E4M3 seeds below, counts as 1.
u64 bytes_of(const Precision& precision) {
  if (std::holds_alternative<precision::F32>(precision))
    return 4;
  if (std::holds_alternative<precision::F16>(precision))
    return 2;
  return 1;
}

ReferenceProblem reference_problem(const OperatorCandidate& candidate,
                                   const std::vector<TensorType>& inputs, bool normal) {
  // The left operand must have rank 2 or more, which the grid test always builds.
  const auto& left = inputs[0].shape.dimensions;
  const auto& right = inputs[1].shape.dimensions;
  ReferenceProblem problem;
  problem.normal = normal;
  problem.inner = left.back();
  problem.normal_rows = left[left.size() - 2];
  // Swapping takes rows from the right operand's last extent and columns from the left operand's
  // rows. For left [5, 100, 300] and right [300, 40] this gives inner 300 (19 groups) and
  // outer_rows 5. Normal orientation gives rows 100 and 40 columns (3 groups); swapped gives rows
  // 40 and 100 columns (7 groups).
  problem.rows = normal ? problem.normal_rows : right.back();
  problem.columns = normal ? right.back() : problem.normal_rows;
  for (std::size_t axis = 0; axis + 2 < left.size(); ++axis)
    problem.outer_rows = sat_mul(problem.outer_rows, left[axis]);
  problem.tiles = candidate.output.format.layout.tiling.tile_count;
  problem.column_groups = ceil_div(problem.columns, 16);
  problem.inner_groups = ceil_div(problem.inner, 16);
  // In swapped orientation the candidate's input 1 is the physical left operand, so the byte
  // widths follow the physical roles.
  problem.left_bytes = bytes_of(candidate.inputs[normal ? 0 : 1].format.precision);
  problem.right_bytes = bytes_of(candidate.inputs[normal ? 1 : 0].format.precision);
  problem.output_bytes = bytes_of(candidate.output.format.precision);
  return problem;
}

std::vector<ParallelGemmGrid> reference_grids(const ReferenceProblem& p) {
  std::vector<ParallelGemmGrid> grids;
  const u64 tiles = p.tiles;
  // Inner partitions start at 2, so every grid splits the reduction, and never exceed the inner
  // group count or the tile count. Zero tiles or fewer than two inner groups give no grids.
  for (u64 i = 2; i <= std::min<u64>(p.inner_groups, tiles); ++i) {
    const u64 maximum_columns = std::min<u64>(tiles / i, p.column_groups);
    for (u64 c = 1; c <= maximum_columns; ++c) {
      // Rows fill the tiles left after columns and inner partitions, capped by the row count and
      // by the u16 limit.
      const u64 r = std::min<u64>(tiles / i / c, std::min<u64>(p.rows, 65535));
      const u64 used = std::min<u64>(r * c * i, 65535);
      // Grids must use at least half the tiles. With 10 tiles, i = 3, c = 1 gives r = 3 and uses
      // 9, which is kept. Because the threshold is at least 1 whenever there are tiles, a kept
      // grid always has r >= 1, so the divisions below are safe.
      if (used < ceil_div(tiles, 2))
        continue;
      const u64 local_rows = ceil_div(p.rows, r);
      const u64 local_columns = ceil_div(p.column_groups, c);
      const u64 local_inner = ceil_div(p.inner_groups, i);
      // This drops splits whose last inner partition would be empty. For 5 inner groups, i = 4
      // gives ceil(5/4) = 2 groups each, and 3 * 2 = 6 >= 5 is dropped; i = 3 gives 2 * 2 = 4 < 5
      // and is kept.
      if (std::min<u64>((i - 1) * local_inner, 4294967295u) >= p.inner_groups)
        continue;
      // Compute cost is the local block count times a per-block row run, four cycles per outer row
      // plus a fixed 160. All proxies saturate instead of wrapping on huge extents.
      const u64 row_run = sat_add(sat_mul(sat_mul(4, p.outer_rows), local_rows), 160);
      const u64 compute = sat_mul(sat_mul(local_columns, local_inner), row_run);
      // Communication counts the left and right slices fetched and the partial results exchanged
      // to the i - 1 other inner partitions.
      const u64 communication =
          sat_add(sat_add(sat_mul(local_columns, local_inner), sat_mul(local_rows, local_inner)),
                  sat_mul(sat_mul(local_rows, local_columns), i - 1));
      // Byte proxies cover one tile's left slice, right slice and partial result, each built from
      // 16-element groups. Temporary memory is the larger of their sum and four partial results.
      const u64 left = sat_mul(sat_mul(sat_mul(sat_mul(p.outer_rows, local_rows), local_inner), 16),
                               p.left_bytes);
      const u64 right =
          sat_mul(sat_mul(sat_mul(sat_mul(local_columns, 16), local_inner), 16), p.right_bytes);
      const u64 partial = sat_mul(
          sat_mul(sat_mul(sat_mul(p.outer_rows, local_rows), local_columns), 16), p.output_bytes);
      const u64 temporary = std::max(sat_add(sat_add(left, right), partial), sat_mul(4, partial));
      // Grids over either byte bound are skipped outright, not merely ranked lower.
      if (temporary > 588064 || sat_add(partial, right) > 425984)
        continue;
      // Idle tiles are the tile count minus the tiles used. The casts are exact because r, c and i
      // never exceed the tile count.
      grids.push_back(ParallelGemmGrid{compute, communication, temporary, tiles - used,
                                       static_cast<u16>(r), static_cast<u16>(c),
                                       static_cast<u16>(i)});
    }
  }
  return grids;
}

// This is proxy dominance restricted to equal inner partition counts. Grids with different
// reduction splits never remove each other, and equal proxies never dominate because one proxy
// must be strictly better.
bool reference_dominates(const ParallelGemmGrid& a, const ParallelGemmGrid& b) {
  const auto proxies = [](const ParallelGemmGrid& g) {
    return std::array<u64, 4>{g.compute, g.communication, g.temporary_bytes, g.idle_tiles};
  };
  const auto pa = proxies(a);
  const auto pb = proxies(b);
  bool strict = false;
  for (std::size_t k = 0; k < 4; ++k) {
    if (pa[k] > pb[k])
      return false;
    strict = strict || pa[k] < pb[k];
  }
  return a.inner_partitions == b.inner_partitions && strict;
}

// A new grid is skipped if any kept grid dominates it; otherwise it evicts every kept grid it
// dominates. The final sort over all fields makes the order independent of insertion order.
std::vector<ParallelGemmGrid> reference_frontier(const std::vector<ParallelGemmGrid>& grids) {
  std::vector<ParallelGemmGrid> frontier;
  for (const ParallelGemmGrid& grid : grids) {
    bool dropped = false;
    for (const ParallelGemmGrid& kept : frontier)
      dropped = dropped || reference_dominates(kept, grid);
    if (dropped)
      continue;
    std::vector<ParallelGemmGrid> next;
    for (const ParallelGemmGrid& kept : frontier)
      if (!reference_dominates(grid, kept))
        next.push_back(kept);
    next.push_back(grid);
    frontier = std::move(next);
  }
  std::sort(frontier.begin(), frontier.end(), [](const auto& a, const auto& b) {
    return std::tie(a.compute, a.communication, a.temporary_bytes, a.idle_tiles, a.row_partitions,
                    a.column_partitions, a.inner_partitions) <
           std::tie(b.compute, b.communication, b.temporary_bytes, b.idle_tiles, b.row_partitions,
                    b.column_partitions, b.inner_partitions);
  });
  return frontier;
}

// Only the first tiling on the given axis changes: 16-element blocks, zero padding to multiples of
// 16. A layout with no such axis is left untouched.
void reference_balance(Layout& layout, const TensorAxis& axis) {
  for (AxisTiling& tiling : layout.tiling.axes)
    if (tiling.axis == axis) {
      tiling.block_size = 16;
      tiling.padding_multiple = 16;
      tiling.padding = Padding::Zero;
      return;
    }
}

// The row axis's block size and padding multiple are rounded up to even numbers, so 7 becomes 8
// and 8 stays 8, and padding is zeroed.
void reference_pad_rows(Layout& layout) {
  for (AxisTiling& tiling : layout.tiling.axes)
    if (tiling.axis == TensorAxis{tensor_axis::FromEnd{2}}) {
      tiling.block_size = static_cast<u32>(2 * ceil_div(tiling.block_size, 2));
      tiling.padding_multiple = static_cast<u32>(2 * ceil_div(tiling.padding_multiple, 2));
      tiling.padding = Padding::Zero;
      return;
    }
}

std::vector<OperatorCandidate> reference_variants(const OperatorCandidate& candidate,
                                                  const ReferenceProblem& p,
                                                  const ParallelGemmGrid& grid, bool distributed) {
  const u16 r = grid.row_partitions, c = grid.column_partitions, i = grid.inner_partitions;
  // Kernel blocks are the per-partition group counts times 16. For 19 inner groups and i = 2 the
  // inner block is 10 * 16 = 160.
  const u16 used = clamp16(u64{r} * c * i);
  const u32 kernel_inner = clamp32(ceil_div(p.inner_groups, i) * 16);
  const u32 kernel_columns = clamp32(ceil_div(p.column_groups, c) * 16);
  // The layouts below are built from a u16 inner block, so a grid needing a larger one yields no
  // variants at all.
  if (kernel_inner > 65535)
    return {};
  const auto inner16 = static_cast<u16>(kernel_inner);
  std::vector<OperatorCandidate> out;
  // Each grid produces a full family of variants per weight memory class, standard first.
  for (const MemoryClass memory : {Tavix21Standard, Tavix21Interleaved}) {
    OperatorCandidate base = candidate;
    // In normal orientation the left panels are spread over the r * c * i used tiles, and the
    // weights are stored c by i with their column axis balanced to 16.
    if (p.normal) {
      base.inputs[0].format.layout = Layout::panel_left_parallel_grid(inner16, used, r, c, i);
      Layout right = Layout::block_major_matrix_storage(inner16, kernel_columns, c, i, 1, memory);
      reference_balance(right, tensor_axis::FromEnd{1});
      base.inputs[1].format.layout = right;
    } else {
      // When swapped, the candidate's input 1 becomes the physical left operand, transposed and
      // dispatched in slices. Input 0 becomes the physical right operand, stored completely with
      // its second-last axis balanced. The inputs are reordered accordingly, and the
      // distinct-elements relation moves to input 1.
      OperandRequirement physical_left = candidate.inputs[1];
      physical_left.format.layout =
          Layout::panel_transposed_left_parallel_grid(inner16, used, r, c, i);
      physical_left.materialization = OperandMaterialization::DispatchSlices;
      OperandRequirement physical_right = candidate.inputs[0];
      physical_right.format.layout =
          Layout::transposed_block_major_matrix_storage(inner16, kernel_columns, c, i, r, memory);
      reference_balance(physical_right.format.layout, tensor_axis::FromEnd{2});
      physical_right.materialization = OperandMaterialization::Complete;
      base.inputs = {physical_right, physical_left};
      base.memory_relations = {
          memory_relation::DistinctElements{{memory_operand::Output{}, memory_operand::Input{1}}}};
    }
    auto& dispatch = std::get<operator_dispatch::BlockedGemm>(base.dispatch);
    // Both kernels get the weight load that matches the memory class, and the parallel inner and
    // column blocks.
    for (TileKernelSpec* kernel : {&dispatch.initialize, &dispatch.accumulate})
      if (auto* gemm = std::get_if<tile_kernel_spec::Gemm>(kernel)) {
        gemm->weights =
            memory == Tavix21Interleaved ? GemmWeightLoad::Interleaved : GemmWeightLoad::Standard;
        gemm->inner_block = kernel_inner;
        gemm->output_columns = kernel_columns;
      }
    dispatch.inner_block = kernel_inner;
    dispatch.output_column_block = kernel_columns;
    dispatch.orientation = p.normal ? GemmOrientation::Normal : GemmOrientation::Swapped;
    // The distribution starts with one result partition per axis and complete reduction staging.
    // Both are varied below.
    dispatch.distribution =
        gemm_distribution::ParallelReduction{r, c, i, 1, 1, ReductionStaging::Complete};

    // The undistributed (1, 1) result is always offered. When distributing, the i partial results
    // are spread over rows if i fits both the rows per row partition and i itself, otherwise over
    // columns if i fits the column groups per column partition. With 100 rows, r = 10 and i = 4,
    // rows allow min(10, 4) = 4, so (4, 1) is added.
    std::vector<std::pair<u16, u16>> pairs{{1, 1}};
    if (distributed) {
      const u64 maximum_rows = std::min<u64>(std::min<u64>(p.rows / r, 65535), i);
      const u64 maximum_columns = std::min<u64>(p.column_groups / c, i);
      if (i <= maximum_rows)
        pairs.emplace_back(i, 1);
      else if (i <= maximum_columns)
        pairs.emplace_back(1, i);
    }
    for (const auto& [rr, rc] : pairs) {
      const u16 result_rows = clamp16(u64{r} * rr);
      const u16 result_columns = clamp16(u64{c} * rc);
      // Splitting result columns further shrinks the output column block to 16.
      const u32 block = rc > 1 ? 16 : kernel_columns;
      for (const GridOrder order : {GridOrder::ColumnsFast, GridOrder::RowsFast}) {
        // Rows-fast order is tried only for undistributed results whose grid has more than one row
        // and more than one column. In a single row or column both orders would coincide.
        if (order == GridOrder::RowsFast &&
            !(rr == 1 && rc == 1 && result_rows != 1 && result_columns != 1))
          continue;
        OperatorCandidate variant = base;
        auto& reduction = std::get<gemm_distribution::ParallelReduction>(
            std::get<operator_dispatch::BlockedGemm>(variant.dispatch).distribution);
        reduction.result_row_partitions = rr;
        reduction.result_column_partitions = rc;
        const u16 result_tiles = clamp16(u64{result_rows} * result_columns);
        Layout output = p.normal ? Layout::panel_left_result_grid(block, result_tiles, result_rows,
                                                                  result_columns, order)
                                 : Layout::panel_transposed_left_result_grid(
                                       block, result_tiles, result_rows, result_columns, order);
        reference_balance(output, p.normal ? TensorAxis{tensor_axis::FromEnd{1}}
                                           : TensorAxis{tensor_axis::FromEnd{2}});
        variant.output.format.layout = output;
        std::vector<OperatorCandidate> step6{variant};
        // Normal products with an odd row count get a row-padded twin, when the output's row
        // partitions are at most half the rows rounded up. For 7 rows and 3 partitions, 3 <= 4, so
        // the padded twin is added.
        if (p.normal && p.normal_rows % 2 == 1) {
          u64 output_rows = r;
          for (const AxisTiling& tiling : output.tiling.axes)
            if (tiling.axis == TensorAxis{tensor_axis::FromEnd{2}}) {
              output_rows = tiling.partitions;
              break;
            }
          if (output_rows <= ceil_div(p.normal_rows, 2)) {
            OperatorCandidate padded = variant;
            reference_pad_rows(padded.inputs[0].format.layout);
            reference_pad_rows(padded.output.format.layout);
            step6.push_back(padded);
          }
        }
        // The physical weights, input 1 when normal and input 0 when swapped, are staged Direct;
        // swapped products also try MatchRemote. Each staging is paired with complete and then
        // streamed reduction, in that order.
        for (const OperatorCandidate& entry : step6) {
          std::vector<LocalOperandStaging> stagings{LocalOperandStaging::Direct};
          if (!p.normal)
            stagings.push_back(LocalOperandStaging::MatchRemote);
          for (const LocalOperandStaging staging : stagings) {
            OperatorCandidate staged = entry;
            staged.inputs[p.normal ? 1 : 0].local_staging = staging;
            for (const ReductionStaging reduction_staging :
                 {ReductionStaging::Complete, ReductionStaging::Streamed}) {
              std::get<gemm_distribution::ParallelReduction>(
                  std::get<operator_dispatch::BlockedGemm>(staged.dispatch).distribution)
                  .reduction_staging = reduction_staging;
              out.push_back(staged);
            }
          }
        }
      }
    }
  }
  return out;
}

// The seed conditions that do not depend on the inputs.
bool reference_eligible_seed(const OperatorCandidate& seed) {
  // Only output-stationary products with a 64-column block and an F16 multiply can seed the
  // parallel search. std::get requires a blocked product and a Gemm operator.
  const auto& dispatch = std::get<operator_dispatch::BlockedGemm>(seed.dispatch);
  if (!std::holds_alternative<gemm_distribution::OutputStationary>(dispatch.distribution) ||
      dispatch.output_column_block != 64 ||
      !std::holds_alternative<precision::F16>(
          std::get<mid_operator::Gemm>(seed.operator_).multiply))
    return false;
  const TensorTiling& tiling = seed.output.format.layout.tiling;
  const auto column_tiling =
      std::find_if(tiling.axes.begin(), tiling.axes.end(), [](const AxisTiling& axis) {
        return axis.axis == TensorAxis{tensor_axis::FromEnd{1}};
      });
  // The output's column axis must be split across every tile. The weights must sit in standard
  // memory and be staged Direct.
  return column_tiling != tiling.axes.end() && column_tiling->partitions == tiling.tile_count &&
         seed.inputs[1].format.layout.memory_class == Tavix21Standard &&
         seed.inputs[1].local_staging == LocalOperandStaging::Direct;
}

// A seed spread over `tiles` column blocks, in one of the catalogue's forms.
OperatorCandidate grid_seed(tavix_platform::CaseRng& rng, u16 tiles) {
  // A single row spreads the whole tile count over columns.
  const u16 rows = 1;
  OperatorCandidate seed = panel_grid_gemm_operator_candidate(
      precision::F16{}, 64, 16, 64, PanelGridShape{tiles, rows, tiles, GridOrder::ColumnsFast},
      PanelWeightPlacement::resident(Tavix21Standard));
  // Half the seeds use the row-sharded panel form instead of the grid form.
  if (rng.fair_bool())
    seed = panel_gemm_operator_candidate(precision::F16{}, 64, 16, 64, tiles);
  // Other operand and result precisions change only the byte proxies.
  const Precision precisions[] = {precision::F16{}, precision::F32{}, precision::F8E4M3{3}};
  // Each precision is drawn independently. These change only the byte proxies and eligibility,
  // never the grid shapes.
  seed.inputs[0].format.precision = precisions[rng.range<std::size_t>(0, 3)];
  seed.inputs[1].format.precision = precisions[rng.range<std::size_t>(0, 3)];
  seed.output.format.precision = precisions[rng.range<std::size_t>(0, 3)];
  return seed;
}

u32 random_extent(tavix_platform::CaseRng& rng) {
  // Extents cover zero and tiny values, full u32 values, mid-sized and common sizes, and values
  // near 65536 * 16. Near that last point the 16-element group count crosses the u16 limit:
  // 1048560 gives 65535 groups and 1048561 gives 65536.
  switch (rng.range<int>(0, 8)) {
  case 0:
    return rng.range_inclusive<u32>(0, 3);
  case 1:
    return rng.next_u32();
  case 2:
    return rng.range_inclusive<u32>(65536 * 16 - 40, 65536 * 16 + 40);
  case 3:
    return rng.range_inclusive<u32>(1, 100000);
  default:
    return rng.range_inclusive<u32>(1, 700);
  }
}

TEST(PlansAgainstReference, GridSearchAgreesWithTheRules) {
  tavix_platform::CaseRng rng(0xB7E151628AED2A6A);
  for (int iteration = 0; iteration < 1500; ++iteration) {
    const int size = rng.range<int>(0, 16);
    // Most cases use up to 72 tiles. Some use up to 1472, and some sit at the top of the u16
    // range.
    const u16 tiles = size == 0  ? rng.range_inclusive<u16>(60000, 65535)
                      : size < 4 ? rng.range_inclusive<u16>(0, 1472)
                                 : rng.range_inclusive<u16>(0, 72);
    const OperatorCandidate seed = grid_seed(rng, tiles);
    TensorShape left{random_extent(rng), random_extent(rng)};
    // The right operand usually shares the left's inner extent, but sometimes gets an independent
    // one to check mismatched shapes.
    TensorShape right{left.dimensions[1], random_extent(rng)};
    if (rng.range<int>(0, 4) == 0)
      right.dimensions[0] = random_extent(rng);
    // Leading axes are added to the left operand, usually small but sometimes full u32 values, to
    // drive the saturating outer-row product.
    for (int extra = rng.range<int>(0, 3); extra > 0; --extra)
      left.dimensions.insert(left.dimensions.begin(), rng.range<int>(0, 3) == 0
                                                          ? rng.next_u32()
                                                          : rng.range_inclusive<u32>(0, 5));
    const std::vector<TensorType> inputs{
        TensorType::create(left, precision::F16{}, Layout::row_sharded(1)),
        TensorType::create(right, precision::F16{}, Layout::row_sharded(1))};
    for (const bool normal : {true, false}) {
      const auto orientation = normal ? GemmOrientation::Normal : GemmOrientation::Swapped;
      const ReferenceProblem expected = reference_problem(seed, inputs, normal);
      const auto problem = parallel_gemm_problem(seed, inputs, orientation);
      // A problem exists only when both 16-element group counts fit u16 and the seed passes the
      // input-independent conditions.
      const bool fits = expected.column_groups <= 65535 && expected.inner_groups <= 65535;
      ASSERT_EQ(problem.has_value(), fits && reference_eligible_seed(seed)) << iteration;
      if (!problem)
        continue;
      const std::vector<ParallelGemmGrid> grids = parallel_gemm_grids(*problem);
      ASSERT_EQ(grids, reference_grids(expected)) << iteration;
      // The frontier and the variants are both checked against the implementation's own grids, so
      // a grid mismatch does not cascade into these comparisons.
      const std::vector<ParallelGemmGrid> frontier = parallel_gemm_proxy_frontier(grids);
      ASSERT_EQ(frontier, reference_frontier(grids)) << iteration;
      const bool distributed = rng.fair_bool();
      for (const ParallelGemmGrid& grid : frontier)
        ASSERT_EQ(parallel_gemm_variants(seed, *problem, grid, distributed),
                  reference_variants(seed, expected, grid, distributed))
            << iteration << " " << tavix_platform::render(grid);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The parameter-storage grid: every (r, c) tried, the smallest key kept.

TEST(PlansAgainstReference, ParameterStorageGridAgreesWithTheRules) {
  // Half the storage cases use Standard weights and half Interleaved, with either a 64-column
  // block or an arbitrary one from 16 to 400.
  tavix_platform::CaseRng rng(0x9E3779B97F4A7C15);
  for (int iteration = 0; iteration < 250; ++iteration) {
    const u16 tiles = rng.range<int>(0, 4) == 0 ? rng.range_inclusive<u16>(0, 1472)
                                                : rng.range_inclusive<u16>(0, 80);
    const u16 row_block = rng.range_inclusive<u16>(1, 300);
    const u32 column_block = rng.fair_bool() ? 64u : rng.range_inclusive<u32>(16, 400);
    OperatorCandidate candidate = panel_gemm_operator_candidate(precision::F16{}, 64, 16, 64, 4);
    candidate.inputs[1].format.layout = Layout::block_major_matrix_storage(
        row_block, 64, 4, 1, 1, rng.fair_bool() ? Tavix21Standard : Tavix21Interleaved);
    std::get<operator_dispatch::BlockedGemm>(candidate.dispatch).output_column_block = column_block;
    const TensorShape parameter{rng.range_inclusive<u32>(0, 5000),
                                rng.range_inclusive<u32>(0, 5000)};
    const std::vector<TensorType> inputs{
        TensorType::create({8, parameter.dimensions[0]}, precision::F16{}, Layout::row_sharded(1)),
        TensorType::create(parameter, precision::F16{}, Layout::row_sharded(1))};
    const PipelineConfig config = PipelineConfig::create(tiles);

    std::vector<OperatorCandidate> expected;
    // Column blocks under 64 yield no variant. A parameter with a zero extent, or zero tiles,
    // leaves the search below empty.
    if (column_block >= 64) {
      const u64 inner_blocks = ceil_div(parameter.dimensions[0], row_block);
      const u64 column_blocks = ceil_div(parameter.dimensions[1], column_block);
      std::optional<std::tuple<u64, u64, u64, u64>> best;
      for (u64 r = 1; r <= std::min<u64>(inner_blocks, tiles); ++r)
        for (u64 c = 1; c <= std::min({tiles / r, column_blocks, u64{65535}}); ++c) {
          // The smallest key wins: fewest blocks per tile first, then the most tiles used (stored
          // negated), then fewer column and fewer row partitions. With 4 inner blocks, 6 column
          // blocks and 8 tiles, r = 4, c = 2 gives 1 * 3 = 3 blocks per tile and beats every other
          // pair.
          const auto key = std::make_tuple(
              std::min<u64>(ceil_div(inner_blocks, r) * ceil_div(column_blocks, c), 4294967295u),
              4294967295u - std::min<u64>(r * c, 4294967295u), c, r);
          if (!best || key < *best)
            best = key;
        }
      if (best) {
        OperatorCandidate variant = candidate;
        // The storage layout takes the column partitions before the inner partitions, which is why
        // the key's third field comes before its fourth.
        variant.inputs[1].format.layout = Layout::block_major_matrix_storage(
            row_block, column_block, static_cast<u16>(std::get<2>(*best)),
            static_cast<u16>(std::get<3>(*best)), 1,
            candidate.inputs[1].format.layout.memory_class);
        expected.push_back(variant);
      }
    }
    ASSERT_EQ(independent_parameter_storage(candidate, inputs, 1, config), expected) << iteration;
  }
}

// ---------------------------------------------------------------------------------------------
// Tile-local plans: grains, splits, the first candidate per tile count and the dominance step.

// Whether the input's `Left` panels store every run of a linear split as tile lowering cuts it,
// each row of a run a piece of its own: every piece whole panels wide.
bool left_panels_store_runs(const TensorShape& shape, u64 tiles, u64 grain,
                            const Precision& precision) {
  // Below rank 2 there is no row structure, so only an empty tensor passes.
  if (shape.rank() < 2)
    return shape.elements() == 0;
  // A panel holds 32 bytes: 16 F16 or 8 F32 elements.
  const u64 panel = 32 / bytes_of(precision);
  const u64 width = shape.dimensions.back();
  const u64 grains = shape.elements() / grain;
  for (u64 tile = 0; tile < tiles; ++tile) {
    // The grains are split across tiles the way the splits count below expects: the first grains %
    // tiles tiles get one extra grain. Each run is then cut at row ends, and every piece must be a
    // whole number of panels. For shape [3, 32] in F16 with grain 8 and 2 tiles, tile 0 gets [0,
    // 48) cut into 32 and 16, and tile 1 gets [48, 96) cut into 16 and 32, so the check passes.
    const u64 start = (tile * (grains / tiles) + std::min(tile, grains % tiles)) * grain;
    const u64 end = start + (grains / tiles + (tile < grains % tiles ? 1 : 0)) * grain;
    for (u64 at = start; at < end;) {
      const u64 piece_end = std::min(end, (at / width + 1) * width);
      if ((piece_end - at) % panel != 0)
        return false;
      at = piece_end;
    }
  }
  return true;
}

OperatorCandidate flat_candidate(u16 tiles, u32 alignment, const Precision& precision) {
  // The candidate is Gelu over a logical linear layout on the given tile count, with the input
  // alignment overridden.
  const TensorFormat format{precision, Layout::logical_linear(tiles, 1)};
  OperatorCandidate candidate = format_preserving_unary_candidate(mid_operator::Gelu{}, format);
  candidate.inputs[0].alignment = alignment;
  return candidate;
}

TEST(PlansAgainstReference, TileLocalPlansAgreeWithTheRules) {
  tavix_platform::CaseRng rng(0x3C6EF372FE94F82B);
  const testing::CountingCostModel model;
  for (int iteration = 0; iteration < 250; ++iteration) {
    const u16 tile_count = rng.range_inclusive<u16>(1, 64);
    const Precision precision =
        rng.fair_bool() ? Precision{precision::F16{}} : Precision{precision::F32{}};
    std::vector<OperatorCandidate> candidates;
    for (int count = rng.range_inclusive<int>(1, 6); count > 0; --count) {
      // The alignments are powers of two from 1 to 64 bytes, so grains range from 1 element up to
      // 32 (F16) or 16 (F32).
      const u32 alignments[] = {1, 2, 4, 8, 16, 32, 64};
      candidates.push_back(flat_candidate(rng.range_inclusive<u16>(0, 40),
                                          alignments[rng.range<std::size_t>(0, 7)], precision));
    }
    PipelineConfig config = PipelineConfig::create(tile_count);
    config.operator_candidates = candidates;
    TensorShape shape;
    for (int axis = rng.range_inclusive<int>(1, 3); axis > 0; --axis)
      shape.dimensions.push_back(rng.range_inclusive<u32>(0, 40));
    const std::vector<TensorType> inputs{
        TensorType::create(shape, precision, Layout::panel_left_result(2))};

    // (splits, grain) per tile count, the first candidate of a count winning.
    std::map<u64, std::pair<u64, u64>> flat;
    const u64 elements = shape.elements();
    for (const OperatorCandidate& candidate : candidates) {
      // A grain is the alignment in elements, rounded up: 8 bytes of F32 is 2 elements, and 1 byte
      // of F16 is 1.
      const u64 grain = ceil_div(candidate.inputs[0].alignment, bytes_of(precision));
      const u64 tiles = candidate.output.format.layout.tiling.tile_count;
      // The tensor must divide into whole grains, with at least one grain per tile.
      if (grain == 0 || elements % grain != 0)
        continue;
      const u64 grains = elements / grain;
      if (tiles == 0 || grains < tiles)
        continue;
      u64 splits = 0;
      // Splits count the tile boundaries that fall inside a row. For shape [3, 10], grain 1 and 4
      // tiles, 30 grains divide as 8, 8, 7, 7. The boundaries at 8, 16 and 23 are all inside rows,
      // giving 3 splits.
      for (u64 tile = 1; tile < tiles; ++tile) {
        const u64 offset = (tile * (grains / tiles) + std::min(tile, grains % tiles)) * grain;
        const u64 width = shape.dimensions.back();
        splits += (width == 0 ? offset != 0 : offset % width != 0) ? 1 : 0;
      }
      // try_emplace keeps the first candidate of each tile count and ignores later ones.
      flat.try_emplace(tiles, splits, grain);
    }
    std::vector<Plan> expected;
    // A count is dropped when another count with at least as many tiles has no more splits and is
    // strictly better in one of the two. The counts kept trade more tiles against more splits.
    for (const auto& [tiles, entry] : flat) {
      bool dominated = false;
      for (const auto& [other_tiles, other] : flat)
        dominated = dominated || (other_tiles >= tiles && other.first <= entry.first &&
                                  (other_tiles > tiles || other.first < entry.first));
      if (dominated)
        continue;
      // Each surviving count offers the input's layout with retained-order ownership and then a
      // plain logical linear layout, in that order.
      for (const Layout& layout :
           {inputs[0].format.layout.with_retained_order_linear_ownership(
                static_cast<u16>(tiles), static_cast<u32>(entry.second)),
            Layout::logical_linear(static_cast<u16>(tiles), static_cast<u32>(entry.second))}) {
        // A layout that is not row-major is kept only if its panels can hold every tile's run.
        if (layout.order != ElementOrder{element_order::RowMajor{}} &&
            !left_panels_store_runs(shape, tiles, entry.second, precision))
          continue;
        const OperandRequirement requirement =
            OperandRequirement::create(TensorFormat{precision, layout}, 8);
        // The expected plan reuses the first configured candidate's dispatch. Input and output
        // share one requirement, and the output may alias the input.
        const Plan plan{mid_operator::Gelu{}, candidates[0].dispatch,
                        OperatorRequirements{
                            {requirement}, requirement, output_aliasing::MayAliasInputs{{0}}, {}},
                        std::nullopt};
        // Duplicate plans are skipped, and so are plans that do not fit operator memory for this
        // config.
        if (std::find(expected.begin(), expected.end(), plan) == expected.end() &&
            plan_fits_operator_memory(plan, inputs, shape, config))
          expected.push_back(plan);
      }
    }
    const cost::MemoizedCostModel costs(model, tile_count);
    std::vector<Plan> found = plans(graph::Operation{{0}, {}, {}, graph::operation_kind::Gelu{}},
                                    inputs, {false}, shape, config, costs, false);
    // The configured-candidate plans follow: each adopts the input layout, so they are one plan.
    std::erase_if(found, [&](const Plan& plan) {
      return plan.requirements.output.format.layout == inputs[0].format.layout;
    });
    ASSERT_EQ(found, expected) << iteration << " " << tavix_platform::render(shape);
  }
}

// ---------------------------------------------------------------------------------------------
// Retention over priced candidates: frontier per class, stable sort, representatives and fill.

TEST(PlansAgainstReference, RetentionAgreesWithTheRules) {
  tavix_platform::CaseRng rng(0xA54FF53A5F1D36F1);
  // Four compatibility classes: the weights' memory class and staging tell them apart.
  const OperatorCandidate base = panel_gemm_operator_candidate(precision::F16{}, 64, 16, 64, 4);
  for (int iteration = 0; iteration < 800; ++iteration) {
    // Zero candidates must give an empty result.
    const std::size_t count = rng.range_inclusive<std::size_t>(0, 14);
    std::vector<OperatorCandidate> candidates;
    std::vector<OperatorCandidateObjective> objectives;
    std::vector<int> classes;
    for (std::size_t index = 0; index < count; ++index) {
      OperatorCandidate candidate = base;
      // Bit 0 of the class picks the memory class and bit 1 picks the staging.
      const int klass = rng.range<int>(0, 4);
      candidate.inputs[1].format.layout.memory_class =
          klass % 2 == 0 ? Tavix21Standard : Tavix21Interleaved;
      candidate.inputs[1].local_staging =
          klass / 2 == 0 ? LocalOperandStaging::Direct : LocalOperandStaging::MatchRemote;
      // Tells equal-looking candidates apart without changing the class.
      candidate.output.access_tail_bytes = static_cast<u32>(index);
      candidates.push_back(candidate);
      classes.push_back(klass);
      // Objectives take only values 0 to 3, so ties and dominance are frequent.
      const auto small = [&] { return rng.range_inclusive<u64>(0, 3); };
      objectives.push_back({small(), small(), small(), small(), small(), small()});
    }
    // A width of zero keeps only the class representatives chosen below.
    const u64 width = rng.range_inclusive<u64>(0, 6);

    // Dominance covers all six objective fields: no field worse and at least one strictly better.
    // Equal objectives never dominate.
    const auto dominates = [](const OperatorCandidateObjective& a,
                              const OperatorCandidateObjective& b) {
      const std::array<u64, 6> x{
          a.cycles,       a.standard, a.interleaved, a.total, a.maximum_standard_allocation,
          a.exchange_rows};
      const std::array<u64, 6> y{
          b.cycles,       b.standard, b.interleaved, b.total, b.maximum_standard_allocation,
          b.exchange_rows};
      bool strict = false;
      for (std::size_t k = 0; k < 6; ++k) {
        if (x[k] > y[k])
          return false;
        strict = strict || x[k] < y[k];
      }
      return strict;
    };
    std::vector<std::size_t> frontier;
    // This builds the frontier incrementally, as for grids, but dominance applies only within one
    // class. Every class therefore keeps at least one entry.
    for (std::size_t entry = 0; entry < count; ++entry) {
      bool dropped = false;
      for (const std::size_t kept : frontier)
        dropped = dropped || (classes[kept] == classes[entry] &&
                              dominates(objectives[kept], objectives[entry]));
      if (dropped)
        continue;
      std::vector<std::size_t> next;
      for (const std::size_t kept : frontier)
        if (!(classes[kept] == classes[entry] && dominates(objectives[entry], objectives[kept])))
          next.push_back(kept);
      next.push_back(entry);
      frontier = next;
    }
    // Insertion sort: stable by construction.
    for (std::size_t a = 1; a < frontier.size(); ++a)
      for (std::size_t b = a; b > 0; --b) {
        // The ranking key is cycles, then total, interleaved and exchange rows. Standard and
        // maximum standard allocation affect only dominance, not order.
        const auto key = [&](std::size_t at) {
          const OperatorCandidateObjective& o = objectives[frontier[at]];
          return std::make_tuple(o.cycles, o.total, o.interleaved, o.exchange_rows);
        };
        // Swapping only on a strictly smaller key keeps entries with equal keys in frontier order.
        if (!(key(b) < key(b - 1)))
          break;
        std::swap(frontier[b], frontier[b - 1]);
      }
    std::vector<bool> selected(frontier.size(), false);
    std::set<int> seen;
    // The best-ranked entry of each class is selected whatever the width, so the result can exceed
    // the width. Width 0 with three classes present still keeps three.
    for (std::size_t position = 0; position < frontier.size(); ++position)
      if (seen.insert(classes[frontier[position]]).second)
        selected[position] = true;
    // Remaining slots go to entries in rank order until the width is reached. For width 4 and
    // frontier classes [0, 0, 1, 0, 2], positions 0, 2 and 4 are representatives, and position 1
    // fills the fourth slot.
    for (std::size_t position = 0; position < frontier.size(); ++position) {
      if (static_cast<u64>(std::count(selected.begin(), selected.end(), true)) >= width)
        break;
      selected[position] = true;
    }
    std::vector<OperatorCandidate> expected;
    // The selected entries come out in rank order, not in input order.
    for (std::size_t position = 0; position < frontier.size(); ++position)
      if (selected[position])
        expected.push_back(candidates[frontier[position]]);

    ASSERT_EQ(detail::retain_priced_candidates(candidates, objectives, width), expected)
        << iteration;
  }
}

// ---------------------------------------------------------------------------------------------
// Head-split layout plans and the blocked-attention plan, on shapes around the u16 limits.

u32 extent_near_limits(tavix_platform::CaseRng& rng) {
  // These are fixed extents at and beside boundaries, mixed with small random ones. For example,
  // 4194240 is 65535 * 64, so ceil(4194240 / 64) = 65535 while 4194241 gives 65536.
  const u32 around[] = {0, 1, 2, 63, 64, 65, 100, 65535, 65536, 4194240, 4194241, 4294967280};
  return rng.fair_bool() ? around[rng.range<std::size_t>(0, 12)] : rng.range_inclusive<u32>(0, 200);
}

TEST(PlansAgainstReference, HeadSplitAndBlockedAttentionAgreeWithTheRules) {
  tavix_platform::CaseRng rng(0x510E527FADE682D1);
  const testing::CountingCostModel model;
  for (int iteration = 0; iteration < 600; ++iteration) {
    const u16 tiles =
        rng.fair_bool() ? rng.range_inclusive<u16>(0, 80) : rng.range_inclusive<u16>(0, 65535);
    // The config is created for one tile and then overwritten with the drawn tile count, including
    // 0. The configured candidates are cleared.
    PipelineConfig config = PipelineConfig::create(1);
    config.tile_count = tiles;
    config.operator_candidates.clear();
    const cost::MemoizedCostModel costs(model, tiles);
    const auto run = [&](const graph::OperationKind& kind, const std::vector<TensorType>& inputs,
                         const TensorShape& output) {
      return plans(graph::Operation{{0}, {}, {}, kind}, inputs, {}, output, config, costs, false);
    };
    const Precision precision =
        rng.fair_bool() ? Precision{precision::F16{}} : Precision{precision::F32{}};

    // Head split.
    const TensorShape split_output{extent_near_limits(rng), extent_near_limits(rng), 64};
    const u32 heads = rng.range_inclusive<u32>(1, 9);
    const std::vector<TensorType> split_input{
        TensorType::create({split_output.dimensions[1], 64}, precision, Layout::row_sharded(4))};
    std::vector<Plan> split_expected;
    const u64 streams = split_output.dimensions[0], rows = split_output.dimensions[1];
    // Head splitting needs nonzero streams, and both streams and rows must fit u16.
    if (streams <= 65535 && rows <= 65535 && streams != 0) {
      // Each stream gets tiles / streams tiles. Query partitions are capped by rows, and key
      // partitions by 64-row blocks. With 80 tiles, 3 streams and 100 rows, that gives 26 tiles
      // per stream, 26 query partitions and 2 key partitions.
      const u64 per_stream = tiles / streams;
      const u64 query = std::min(rows, per_stream);
      const u64 key = std::min(ceil_div(rows, 64), per_stream);
      std::vector<Layout> layouts;
      // The query layout needs a nonzero query count. The key and block-major key-value layouts
      // share the key count.
      if (query != 0)
        layouts.push_back(
            Layout::attention_query(static_cast<u16>(streams), static_cast<u16>(query)));
      if (key != 0) {
        layouts.push_back(Layout::attention_key(static_cast<u16>(streams), static_cast<u16>(key)));
        layouts.push_back(Layout::attention_block_major_key_value(static_cast<u16>(streams),
                                                                  static_cast<u16>(key)));
      }
      for (const Layout& layout : layouts) {
        // The output is planned head-split, with the last axis split into leading heads deferred
        // on the output.
        const Plan plan{
            mid_operator::SplitHeads{{heads}}, operator_dispatch::SplitHeads{},
            OperatorRequirements{{OperandRequirement::create(split_input[0].format, 8)},
                                 OperandRequirement::create(TensorFormat{precision, layout}, 8),
                                 output_aliasing::Fresh{},
                                 {}},
            DeferredOutputPlan{0, deferred_transform::SplitLastAxisIntoLeading{heads}, 0}};
        if (plan_fits_operator_memory(plan, split_input, split_output, config))
          split_expected.push_back(plan);
      }
    }
    ASSERT_EQ(run(graph::operation_kind::SplitHeads{{heads}}, split_input, split_output),
              split_expected)
        << iteration;

    // Blocked attention.
    const u32 attention_heads = extent_near_limits(rng);
    const u32 query_rows = extent_near_limits(rng);
    const u32 key_rows = extent_near_limits(rng);
    const u32 width = rng.range_inclusive<u32>(0, 100);
    const u32 value_width = rng.range_inclusive<u32>(0, 100);
    const Layout any = Layout::head_sharded(4);
    std::vector<TensorType> attention_inputs{
        TensorType::create({attention_heads, query_rows, width}, precision, any),
        TensorType::create({attention_heads, key_rows, width}, precision, any),
        TensorType::create({attention_heads, key_rows, value_width}, precision, any)};
    // Sometimes the value operand gets one extra head, and then no attention plan is expected.
    if (rng.range<int>(0, 8) == 0)
      attention_inputs[2].shape.dimensions[0] += 1;
    const bool causal = rng.range<int>(0, 6) == 0;
    const graph::AttentionOptions options{causal, graph::attention_scale::InverseSqrtQueryWidth{}};
    const TensorShape attention_output{attention_heads, query_rows, value_width};
    std::vector<Plan> attention_expected;
    const u64 h = attention_heads;
    // Only non-causal attention with matching, nonzero head counts that fit u16 is planned.
    if (!causal && attention_inputs[2].shape.dimensions[0] == h && h <= 65535 && h != 0) {
      // Query partitions are limited by the query rows, the u16 range and the tiles per head. Key
      // partitions are 64-row blocks capped at 65535.
      const u64 query_partitions = std::min<u64>(std::min<u64>(query_rows, 65535), tiles / h);
      const u64 key_partitions = std::min<u64>(ceil_div(key_rows, 64), 65535);
      // If the key blocks are empty or need more tiles than exist, no plan is produced regardless
      // of memory. For 2 heads, 80 tiles and 4500 key rows, 2 * 71 = 142 > 80. The iteration ends
      // here, since this check replaces the final comparison.
      if (query_partitions != 0 &&
          (key_partitions == 0 || std::min<u64>(h * key_partitions, 65535) > tiles)) {
        ASSERT_TRUE(
            run(graph::operation_kind::FlashAttention{options}, attention_inputs, attention_output)
                .empty())
            << iteration;
        continue;
      }
      if (query_partitions != 0) {
        // Both widths are padded to multiples of 16, so 70 becomes 80.
        const u32 padded_query = static_cast<u32>(ceil_div(width, 16) * 16);
        const u32 padded_value = static_cast<u32>(ceil_div(value_width, 16) * 16);
        // Both products multiply F16 with F32 accumulation. The first has inner block padded_query
        // and 64 columns; the second has inner block 64 and padded_value columns.
        const auto product = [](u32 inner, u32 columns) {
          return tile_kernel_spec::Gemm{precision::F16{},
                                        AccumulationPrecision::F32,
                                        GemmKernelMode::Initialize,
                                        GemmWeightLoad::Standard,
                                        inner,
                                        columns};
        };
        // Each attention operand is F16, dispatched in slices, whatever its actual precision.
        const auto operand = [](Layout layout) {
          OperandRequirement requirement =
              OperandRequirement::create(TensorFormat{precision::F16{}, std::move(layout)}, 8);
          requirement.materialization = OperandMaterialization::DispatchSlices;
          return requirement;
        };
        const auto heads16 = static_cast<u16>(h);
        const auto query16 = static_cast<u16>(query_partitions);
        const auto key16 = static_cast<u16>(key_partitions);
        // Each query partition handles ceil(query_rows / query_partitions) rows against 64-row key
        // blocks. The output is F32 in the attention output layout.
        const Plan plan{
            mid_operator::FlashAttention{options, AccumulationPrecision::F32},
            operator_dispatch::BlockedAttention{
                product(padded_query, 64), product(64, padded_value),
                static_cast<u32>(ceil_div(query_rows, query_partitions)), 64, padded_query,
                padded_value},
            OperatorRequirements{
                {operand(Layout::attention_query(heads16, query16)),
                 operand(Layout::attention_key(heads16, key16)),
                 operand(Layout::attention_block_major_key_value(heads16, key16))},
                OperandRequirement::create(
                    TensorFormat{precision::F32{}, Layout::attention_output(heads16, query16)}, 8),
                output_aliasing::Fresh{},
                {}},
            std::nullopt};
        if (plan_fits_operator_memory(plan, attention_inputs, attention_output, config))
          attention_expected.push_back(plan);
      }
    }
    ASSERT_EQ(
        run(graph::operation_kind::FlashAttention{options}, attention_inputs, attention_output),
        attention_expected)
        << iteration;
  }
}

} // namespace
} // namespace tavix_codegen::mid

namespace tavix_codegen::mid {
namespace {

// Records what retention hands the cost model: the candidate's own operator, dispatch and
// requirements, and the operation's shapes in the required formats.
struct RecordingCostModel : cost::CostModel {
  // One recorded call: the operator, dispatch and requirements handed over, and the tensors
  // priced. Defaulted equality lets tests compare whole call lists.
  struct Call {
    MidOperator op;
    OperatorDispatch dispatch;
    OperatorRequirements requirements;
    std::vector<TensorType> inputs;
    TensorType output;
    bool operator==(const Call&) const = default;
  };
  // The lists are mutable because the overrides are const, yet each call must be appended.
  mutable std::vector<Call> cycles_calls;
  mutable std::vector<Call> footprint_calls;

  u64 operator_cycles(const MidOperator& op, const OperatorDispatch& dispatch,
                      const OperatorRequirements& requirements, std::span<const TensorType> inputs,
                      const TensorType& output) const override {
    cycles_calls.push_back({op, dispatch, requirements, {inputs.begin(), inputs.end()}, output});
    // A constant price makes every candidate cost the same, so the test isolates the arguments
    // rather than the ranking.
    return 1;
  }
  // Casts cost 1, and rearrangements and footprints use default-constructed results, none of which
  // the test inspects.
  u64 cast_cycles(const TensorType&, const Precision&) const override { return 1; }
  cost::RearrangementCost rearrangement_cost(const TensorShape&, const Precision&,
                                             const ConversionStrategy&, const Layout&,
                                             const Layout&) const override {
    return {};
  }
  cost::ExchangeFootprint operator_exchange_footprint(const MidOperator& op,
                                                      const OperatorDispatch& dispatch,
                                                      const OperatorRequirements& requirements,
                                                      std::span<const TensorType> inputs,
                                                      const TensorType& output) const override {
    footprint_calls.push_back({op, dispatch, requirements, {inputs.begin(), inputs.end()}, output});
    return {};
  }
};

// A single Gelu candidate requires one F32 row-sharded input. Both actual inputs are F16 in other
// layouts, and there is one more input than the candidate has requirements.
TEST(PlansAgainstReference, RetentionPricesTheRequiredFormats) {
  OperatorCandidate candidate = format_preserving_unary_candidate(
      mid_operator::Gelu{}, TensorFormat{precision::F32{}, Layout::row_sharded(4)});
  // The aliasing and memory relation are set to non-default values so that the recorded
  // requirements must carry them through.
  candidate.output_aliasing = output_aliasing::MustAliasInput{0};
  candidate.memory_relations = {
      memory_relation::DistinctElements{{memory_operand::Output{}, memory_operand::Input{0}}}};
  // Two actual inputs in other formats; the candidate has one requirement.
  const std::vector<TensorType> inputs{
      TensorType::create({8, 32}, precision::F16{}, Layout::panel_left_result(2)),
      TensorType::create({3}, precision::F16{}, Layout::row_sharded(1))};
  const RecordingCostModel costs;
  const std::vector<OperatorCandidate> kept =
      retain_precise_operator_candidates({candidate}, inputs, {8, 32}, costs, 4);
  EXPECT_EQ(kept, std::vector{candidate});
  // Pricing uses the candidate's own requirements. Each input gets the actual input's shape but
  // the required format, only as many inputs as there are requirements are priced (so the
  // shape-{3} input is ignored), and the output gets the operation's shape in the required output
  // format.
  const RecordingCostModel::Call expected{candidate.operator_,
                                          candidate.dispatch,
                                          OperatorRequirements{candidate.inputs, candidate.output,
                                                               candidate.output_aliasing,
                                                               candidate.memory_relations},
                                          {TensorType{{8, 32}, candidate.inputs[0].format}},
                                          TensorType{{8, 32}, candidate.output.format}};
  // Each of the two pricing hooks must be called exactly once, with identical arguments.
  EXPECT_EQ(costs.cycles_calls, std::vector{expected});
  EXPECT_EQ(costs.footprint_calls, std::vector{expected});
}

} // namespace
} // namespace tavix_codegen::mid
