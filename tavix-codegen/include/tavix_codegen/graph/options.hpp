// The options of graph operations. They travel unchanged into the mid-level operators and the
// tile kernels, so their equality (and the attention scale's bit-exact equality) matters there.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "tavix_platform/describe.hpp"

namespace tavix_codegen::graph {

// A transposed left operand is stored [.., inner, rows], a transposed right one [.., columns,
// inner].
struct GemmOptions {
  bool transpose_left = false;
  bool transpose_right = false;
  bool operator==(const GemmOptions&) const = default;
};
TAVIX_DESCRIBE(GemmOptions, transpose_left, transpose_right)

enum class BroadcastMode : std::uint8_t { Numpy };
TAVIX_DESCRIBE_ENUM(BroadcastMode, Numpy)

struct AddOptions {
  BroadcastMode broadcasting = BroadcastMode::Numpy;
  bool operator==(const AddOptions&) const = default;
};
TAVIX_DESCRIBE(AddOptions, broadcasting)

struct SplitHeadsOptions {
  std::uint32_t heads = 0;
  bool operator==(const SplitHeadsOptions&) const = default;
};
TAVIX_DESCRIBE(SplitHeadsOptions, heads)

namespace attention_scale {
// 1/sqrt(w), w the query's last dimension; the consumers resolve it.
struct InverseSqrtQueryWidth {
  bool operator==(const InverseSqrtQueryWidth&) const = default;
};
TAVIX_DESCRIBE(InverseSqrtQueryWidth)

// An explicit f32 scale kept as its bit pattern, so +0.0 and -0.0 differ and equal NaNs match.
struct ValueBits {
  std::uint32_t bits = 0;
  bool operator==(const ValueBits&) const = default;
};
TAVIX_DESCRIBE(ValueBits, bits)
} // namespace attention_scale

using AttentionScale =
    std::variant<attention_scale::InverseSqrtQueryWidth, attention_scale::ValueBits>;

namespace attention_scale {
// Stores the scale's bits without any check; the shape rules reject bad scales.
[[nodiscard]] AttentionScale value(float scale);
// The explicit scale rebuilt from its bits; none for the default scale.
[[nodiscard]] std::optional<float> as_value(const AttentionScale& scale);
} // namespace attention_scale

struct AttentionOptions {
  bool causal = false;
  AttentionScale scale = attention_scale::InverseSqrtQueryWidth{};
  bool operator==(const AttentionOptions&) const = default;
};
TAVIX_DESCRIBE(AttentionOptions, causal, scale)

} // namespace tavix_codegen::graph
