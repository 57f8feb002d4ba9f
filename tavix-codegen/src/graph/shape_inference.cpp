// Shape inference by operation kind and the shared broadcasting rule. Within a kind the steps
// run in a fixed order and the first failing one decides the message.
#include "tavix_codegen/graph/shape_inference.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::graph {

namespace {

GraphError invalid_shape(std::string message) {
  return graph_error::InvalidShape{std::move(message)};
}

// Looks up the shape of the input at `position`; a missing position or an id without a shape
// in the scope is "wrong input arity".
class InputShapes {
public:
  // Keeps a span of the ids and a reference to the shape map, so it must not outlive either of
  // them. The pointer it returns points into the map.
  InputShapes(std::span<const ValueId> inputs, const std::map<ValueId, TensorShape>& shapes)
      : inputs_(inputs), shapes_(shapes) {}

  [[nodiscard]] std::expected<const TensorShape*, GraphError>
  operator()(std::size_t position) const {
    if (position >= inputs_.size())
      return std::unexpected(invalid_shape("wrong input arity"));
    const auto found = shapes_.find(inputs_[position]);
    if (found == shapes_.end())
      return std::unexpected(invalid_shape("wrong input arity"));
    return &found->second;
  }

private:
  std::span<const ValueId> inputs_;
  const std::map<ValueId, TensorShape>& shapes_;
};

// The dimensions before the last two (the caller has checked the rank is at least 2).
std::span<const std::uint32_t> batch_of(const TensorShape& shape) {
  // For example, [4,2,3,5] gives [4,2], and a rank-2 shape gives an empty batch.
  return std::span(shape.dimensions).first(shape.rank() - 2);
}

TensorShape batch_then(std::vector<std::uint32_t> batch, std::uint32_t rows,
                       std::uint32_t columns) {
  // Appends the matrix extents after the broadcast batch: batch [2] with 3 rows and 5 columns
  // gives [2,3,5].
  batch.push_back(rows);
  batch.push_back(columns);
  return TensorShape(batch);
}

// A transpose flag swaps which of the last two dimensions holds the rows and which the inner
// extent. Left [2,3,4] and right [4,5] without transposes give rows 3, inner 4 and 4, and columns
// 5, with batches [2] and [] broadcasting to [2], so the result is [2,3,5]. With transpose_left
// the left rows become 4 and the inner extent 3, which fails against 4.
[[nodiscard]] std::expected<TensorShape, GraphError> infer_gemm(const GemmOptions& options,
                                                                const InputShapes& input) {
  const TensorShape& left = *TAVIX_TRY(input(0));
  const TensorShape& right = *TAVIX_TRY(input(1));
  // Checked before any indexing, since the index arithmetic below reads the last two dimensions.
  if (left.rank() < 2 || right.rank() < 2)
    return std::unexpected(invalid_shape("GEMM inputs must have rank at least two"));
  const std::size_t transpose_left = options.transpose_left ? 1 : 0;
  const std::size_t transpose_right = options.transpose_right ? 1 : 0;
  const std::size_t n = left.rank();
  const std::size_t m = right.rank();
  const std::uint32_t rows = left.dimensions[n - 2 + transpose_left];
  const std::uint32_t left_inner = left.dimensions[n - 1 - transpose_left];
  const std::uint32_t right_inner = right.dimensions[m - 2 + transpose_right];
  const std::uint32_t columns = right.dimensions[m - 1 - transpose_right];
  if (left_inner != right_inner)
    return std::unexpected(invalid_shape("GEMM inner dimensions do not match"));
  std::vector<std::uint32_t> batch = TAVIX_TRY(broadcast(batch_of(left), batch_of(right)));
  return batch_then(std::move(batch), rows, columns);
}

// For example, [2,10,64] with 8 heads gives [16,10,8]: batch times heads streams, each with a 64 /
// 8 channel slice.
[[nodiscard]] std::expected<TensorShape, GraphError>
infer_split_heads(const SplitHeadsOptions& options, const InputShapes& input) {
  const TensorShape& shape = *TAVIX_TRY(input(0));
  if (shape.rank() != 3 || options.heads == 0)
    return std::unexpected(
        invalid_shape("split_heads requires nonzero heads and [batch, rows, channels] input"));
  const std::uint32_t batch = shape.dimensions[0];
  const std::uint32_t rows = shape.dimensions[1];
  const std::uint32_t channels = shape.dimensions[2];
  if (channels % options.heads != 0)
    return std::unexpected(invalid_shape("split_heads channels must be divisible by heads"));
  // The product is checked because a 32-bit batch times heads can overflow. The division below
  // cannot, since heads is nonzero and divides channels.
  const std::optional<std::uint32_t> streams = tavix_platform::checked_mul(batch, options.heads);
  if (!streams)
    return std::unexpected(invalid_shape("split_heads stream count overflow"));
  return TensorShape{*streams, rows, channels / options.heads};
}

// The last dimensions of query and key must match, and so must the sequence lengths of key and
// value. For example, query [2,7,64], key [2,9,64] and value [2,9,32] give [2,7,32], the query
// rows with the value columns.
[[nodiscard]] std::expected<TensorShape, GraphError>
infer_attention(const AttentionOptions& options, const InputShapes& input) {
  const TensorShape& query = *TAVIX_TRY(input(0));
  const TensorShape& key = *TAVIX_TRY(input(1));
  const TensorShape& value = *TAVIX_TRY(input(2));
  if (query.rank() < 2 || key.rank() < 2 || value.rank() < 2)
    return std::unexpected(invalid_shape("FlashAttention inputs must have rank at least two"));
  const auto last = [](const TensorShape& shape) { return shape.dimensions[shape.rank() - 1]; };
  const auto second_to_last = [](const TensorShape& shape) {
    return shape.dimensions[shape.rank() - 2];
  };
  if (last(query) != last(key) || second_to_last(key) != second_to_last(value))
    return std::unexpected(
        invalid_shape("FlashAttention head or sequence dimensions do not match"));
  // The default scale is resolved by the consumers and not examined here.
  if (const std::optional<float> scale = attention_scale::as_value(options.scale)) {
    // NaN fails isfinite, so NaN, infinities, zero and negative scales are all refused.
    if (!std::isfinite(*scale) || *scale <= 0.0f)
      return std::unexpected(invalid_shape("attention scale must be finite and positive"));
  }
  // Key and value batches are broadcast first and the result is then broadcast against the query,
  // so an incompatible key and value pair is reported before any query mismatch.
  const std::vector<std::uint32_t> key_value_batch =
      TAVIX_TRY(broadcast(batch_of(key), batch_of(value)));
  std::vector<std::uint32_t> batch = TAVIX_TRY(broadcast(batch_of(query), key_value_batch));
  return batch_then(std::move(batch), second_to_last(query), last(value));
}

} // namespace

// Shapes are aligned on their last dimension, and the shorter one is padded with leading 1s. [3,1]
// against [4,1,5] reads as [1,3,1] and gives [4,3,5], while [2] against [3] fails. Two empty spans
// give an empty result.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, GraphError>
broadcast(std::span<const std::uint32_t> left, std::span<const std::uint32_t> right) {
  const std::size_t rank = std::max(left.size(), right.size());
  const std::size_t left_offset = rank - left.size();
  const std::size_t right_offset = rank - right.size();
  std::vector<std::uint32_t> result;
  result.reserve(rank);
  for (std::size_t position = 0; position < rank; ++position) {
    const std::uint32_t left_dimension = position < left_offset ? 1 : left[position - left_offset];
    const std::uint32_t right_dimension =
        position < right_offset ? 1 : right[position - right_offset];
    if (left_dimension != right_dimension && left_dimension != 1 && right_dimension != 1)
      return std::unexpected(invalid_shape(fmt::format("dimensions {} and {} cannot be broadcast",
                                                       left_dimension, right_dimension)));
    // The side that is not 1 wins, so a 0 against a 1 stays 0.
    result.push_back(left_dimension == 1 ? right_dimension : left_dimension);
  }
  return result;
}

[[nodiscard]] std::expected<TensorShape, GraphError>
infer_shape(const OperationKind& kind, std::span<const ValueId> inputs,
            const std::map<ValueId, TensorShape>& shapes) {
  // Every input lookup goes through InputShapes, so a short input list or an id unknown to the
  // given map fails with "wrong input arity" before any shape rule is checked.
  const InputShapes input(inputs, shapes);
  return std::visit(
      [&](const auto& operation) -> std::expected<TensorShape, GraphError> {
        using Kind = std::decay_t<decltype(operation)>;
        if constexpr (std::is_same_v<Kind, operation_kind::Gemm>) {
          return infer_gemm(operation.options, input);
        } else if constexpr (std::is_same_v<Kind, operation_kind::Gelu>) {
          // Gelu is elementwise, so its result keeps its input's shape.
          return *TAVIX_TRY(input(0));
        } else if constexpr (std::is_same_v<Kind, operation_kind::Add>) {
          const TensorShape& left = *TAVIX_TRY(input(0));
          const TensorShape& right = *TAVIX_TRY(input(1));
          // Add broadcasts the full shapes, not just the batches: [3,4] plus [4] gives [3,4].
          return TensorShape(TAVIX_TRY(broadcast(left.dimensions, right.dimensions)));
        } else if constexpr (std::is_same_v<Kind, operation_kind::SplitHeads>) {
          return infer_split_heads(operation.options, input);
        } else if constexpr (std::is_same_v<Kind, operation_kind::FlashAttention>) {
          return infer_attention(operation.options, input);
        } else {
          // The static_assert makes a new kind fail to compile here until it gets its own branch.
          // Repeat results are not inferred, because repeat takes them from the carried values.
          static_assert(std::is_same_v<Kind, operation_kind::Repeat>);
          return std::unexpected(
              invalid_shape("repeat result shapes are defined by carried values"));
        }
      },
      kind);
}

} // namespace tavix_codegen::graph
