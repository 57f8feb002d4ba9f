// The explicit attention scale, stored as its f32 bit pattern.
#include "tavix_codegen/graph/options.hpp"

#include <bit>

namespace tavix_codegen::graph::attention_scale {

AttentionScale value(float scale) {
  return ValueBits{std::bit_cast<std::uint32_t>(scale)};
}

std::optional<float> as_value(const AttentionScale& scale) {
  if (const auto* bits = std::get_if<ValueBits>(&scale))
    return std::bit_cast<float>(bits->bits);
  return std::nullopt;
}

} // namespace tavix_codegen::graph::attention_scale
