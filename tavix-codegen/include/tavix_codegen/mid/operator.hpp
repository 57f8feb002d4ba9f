// What a mid-level operation computes, the kernels a tile runs with every parameter that
// selects their code, and the ways an operator is dispatched over tiles.
#pragma once

#include <compare>
#include <cstdint>
#include <variant>

#include "tavix_codegen/graph/options.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/precision.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::mid {

namespace mid_operator {
struct Gemm {
  graph::GemmOptions options;
  // The operand precision of the products.
  Precision multiply;
  AccumulationPrecision accumulate = AccumulationPrecision::F16;
  bool operator==(const Gemm&) const = default;
};
TAVIX_DESCRIBE(Gemm, options, multiply, accumulate)

struct Gelu {
  bool operator==(const Gelu&) const = default;
};
TAVIX_DESCRIBE(Gelu)

struct Add {
  graph::AddOptions options;
  bool operator==(const Add&) const = default;
};
TAVIX_DESCRIBE(Add, options)

struct SplitHeads {
  graph::SplitHeadsOptions options;
  bool operator==(const SplitHeads&) const = default;
};
TAVIX_DESCRIBE(SplitHeads, options)

struct FlashAttention {
  graph::AttentionOptions options;
  AccumulationPrecision accumulate = AccumulationPrecision::F16;
  bool operator==(const FlashAttention&) const = default;
};
TAVIX_DESCRIBE(FlashAttention, options, accumulate)
} // namespace mid_operator

// Mirrors the graph operation it comes from.
using MidOperator = std::variant<mid_operator::Gemm, mid_operator::Gelu, mid_operator::Add,
                                 mid_operator::SplitHeads, mid_operator::FlashAttention>;

// `Initialize` writes the output of a matrix-product call, `Accumulate` adds to it.
enum class GemmKernelMode : std::uint8_t { Initialize, Accumulate };
TAVIX_DESCRIBE_ENUM(GemmKernelMode, Initialize, Accumulate)

// The memory class a matrix-product kernel loads its weight operand from.
enum class GemmWeightLoad : std::uint8_t { Standard, Interleaved };
TAVIX_DESCRIBE_ENUM(GemmWeightLoad, Standard, Interleaved)

// `Swapped` computes the transposed product: transposed weights left, transposed activations
// right.
enum class GemmOrientation : std::uint8_t { Normal, Swapped };
TAVIX_DESCRIBE_ENUM(GemmOrientation, Normal, Swapped)

// `Complete` stages all other inner partitions' partial sums on the reducing tile at once,
// `Streamed` one remote partial at a time.
enum class ReductionStaging : std::uint8_t { Complete, Streamed };
TAVIX_DESCRIBE_ENUM(ReductionStaging, Complete, Streamed)

// `BroadcastToOutput` gathers what the output shard needs under numpy broadcasting;
// `TileLocal` uses the input's own shard on the output shard's tile, whole.
enum class PointwiseInputMapping : std::uint8_t { BroadcastToOutput, TileLocal };
TAVIX_DESCRIBE_ENUM(PointwiseInputMapping, BroadcastToOutput, TileLocal)

// What a dispatch does about output shards without elements: no work, or an invalid plan.
enum class EmptyOutputShardPolicy : std::uint8_t { Skip, Reject };
TAVIX_DESCRIBE_ENUM(EmptyOutputShardPolicy, Skip, Reject)

namespace tile_kernel_spec {
// One matrix-unit product call: `inner_block` inner elements consumed, `output_columns`
// output columns produced.
struct Gemm {
  Precision multiply;
  AccumulationPrecision accumulate = AccumulationPrecision::F16;
  GemmKernelMode mode = GemmKernelMode::Initialize;
  GemmWeightLoad weights = GemmWeightLoad::Standard;
  std::uint32_t inner_block = 0;
  std::uint32_t output_columns = 0;
  bool operator==(const Gemm&) const = default;
};
TAVIX_DESCRIBE(Gemm, multiply, accumulate, mode, weights, inner_block, output_columns)

struct Gelu {
  bool operator==(const Gelu&) const = default;
};
TAVIX_DESCRIBE(Gelu)

// The elementwise sum of `partials` partial results.
struct ReductionSum {
  std::uint16_t partials = 0;
  bool operator==(const ReductionSum&) const = default;
};
TAVIX_DESCRIBE(ReductionSum, partials)

struct Add {
  bool operator==(const Add&) const = default;
};
TAVIX_DESCRIBE(Add)

// The whole attention of a tile's query rows in one kernel.
struct FlashAttention {
  graph::AttentionOptions options;
  AccumulationPrecision accumulate = AccumulationPrecision::F16;
  bool operator==(const FlashAttention&) const = default;
};
TAVIX_DESCRIBE(FlashAttention, options, accumulate)

// One key block's scores to probabilities: `head_dimension` is the unpadded query width,
// `key_block_columns` the valid keys in the block.
struct AttentionSoftmax {
  std::uint32_t head_dimension = 0;
  std::uint32_t key_block_columns = 0;
  bool operator==(const AttentionSoftmax&) const = default;
};
TAVIX_DESCRIBE(AttentionSoftmax, head_dimension, key_block_columns)

// Merges one key block's probability-times-value product into the output.
struct AttentionMerge {
  std::uint32_t value_dimension = 0;
  std::uint32_t padded_value_dimension = 0;
  std::uint32_t key_block_columns = 0;
  // Set for the first key block of a query block.
  bool initial = false;
  // Set for the last key block of a query block.
  bool final_block = false;
  bool operator==(const AttentionMerge&) const = default;
};
TAVIX_DESCRIBE(AttentionMerge, value_dimension, padded_value_dimension, key_block_columns, initial,
               final_block)

struct Cast {
  Precision from;
  Precision to;
  bool operator==(const Cast&) const = default;
};
TAVIX_DESCRIBE(Cast, from, to)

struct Rearrange {
  Layout from;
  Layout to;
  bool operator==(const Rearrange&) const = default;
};
TAVIX_DESCRIBE(Rearrange, from, to)
} // namespace tile_kernel_spec

// One kernel that a tile runs.
using TileKernelSpec =
    std::variant<tile_kernel_spec::Gemm, tile_kernel_spec::Gelu, tile_kernel_spec::ReductionSum,
                 tile_kernel_spec::Add, tile_kernel_spec::FlashAttention,
                 tile_kernel_spec::AttentionSoftmax, tile_kernel_spec::AttentionMerge,
                 tile_kernel_spec::Cast, tile_kernel_spec::Rearrange>;

namespace gemm_distribution {
// Each tile computes whole output blocks over the full inner dimension.
struct OutputStationary {
  bool operator==(const OutputStationary&) const = default;
};
TAVIX_DESCRIBE(OutputStationary)

// Partial sums on a row x column x inner grid of tiles, reduced into a result grid of
// (row_partitions x result_row_partitions) by (column_partitions x result_column_partitions).
struct ParallelReduction {
  std::uint16_t row_partitions = 0;
  std::uint16_t column_partitions = 0;
  std::uint16_t inner_partitions = 0;
  std::uint16_t result_row_partitions = 0;
  std::uint16_t result_column_partitions = 0;
  ReductionStaging reduction_staging = ReductionStaging::Complete;
  bool operator==(const ParallelReduction&) const = default;
};
TAVIX_DESCRIBE(ParallelReduction, row_partitions, column_partitions, inner_partitions,
               result_row_partitions, result_column_partitions, reduction_staging)
} // namespace gemm_distribution

using GemmDistribution =
    std::variant<gemm_distribution::OutputStationary, gemm_distribution::ParallelReduction>;

namespace operator_dispatch {
struct Pointwise {
  TileKernelSpec kernel;
  PointwiseInputMapping input_mapping = PointwiseInputMapping::BroadcastToOutput;
  bool operator==(const Pointwise&) const = default;
};
TAVIX_DESCRIBE(Pointwise, kernel, input_mapping)

struct BlockedGemm {
  // The kernel of the first inner block (mode `Initialize`).
  TileKernelSpec initialize;
  // The kernel of every later inner block (mode `Accumulate`).
  TileKernelSpec accumulate;
  std::uint32_t inner_block = 0;
  std::uint32_t output_column_block = 0;
  GemmOrientation orientation = GemmOrientation::Normal;
  GemmDistribution distribution;
  bool operator==(const BlockedGemm&) const = default;
};
TAVIX_DESCRIBE(BlockedGemm, initialize, accumulate, inner_block, output_column_block, orientation,
               distribution)

struct BlockedAttention {
  // Query rows times key rows: the scores.
  TileKernelSpec query_key;
  // Probabilities times values.
  TileKernelSpec probability_value;
  // Query rows per query partition, that is per tile of a head.
  std::uint32_t query_block_rows = 0;
  std::uint32_t key_block_rows = 0;
  std::uint32_t padded_query_dimension = 0;
  std::uint32_t padded_value_dimension = 0;
  bool operator==(const BlockedAttention&) const = default;
};
TAVIX_DESCRIBE(BlockedAttention, query_key, probability_value, query_block_rows, key_block_rows,
               padded_query_dimension, padded_value_dimension)

// Pure data movement, or deferred as a view.
struct SplitHeads {
  bool operator==(const SplitHeads&) const = default;
};
TAVIX_DESCRIBE(SplitHeads)
} // namespace operator_dispatch

// How an operator runs on tiles.
using OperatorDispatch =
    std::variant<operator_dispatch::Pointwise, operator_dispatch::BlockedGemm,
                 operator_dispatch::BlockedAttention, operator_dispatch::SplitHeads>;

namespace operator_dispatch {
// `Skip` for pointwise dispatches, whatever their kernel; `Reject` for every other dispatch.
[[nodiscard]] EmptyOutputShardPolicy empty_output_shard_policy(const OperatorDispatch& dispatch);
} // namespace operator_dispatch

} // namespace tavix_codegen::mid
