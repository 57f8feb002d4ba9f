// Element sizes of the precisions, and the matrix unit's panel dimension in elements.
#include "tavix_codegen/mid/precision.hpp"

#include <type_traits>

namespace tavix_codegen::mid::precision {

std::uint64_t bytes(const Precision& precision) {
  return std::visit(
      [](const auto& variant) -> std::uint64_t {
        using Variant = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<Variant, F8E4M3>)
          return 1;
        else if constexpr (std::is_same_v<Variant, F16>)
          return 2;
        else
          return 4;
      },
      precision);
}

std::uint32_t panel_micro_dimension(const Precision& precision) {
  return static_cast<std::uint32_t>(32 / bytes(precision));
}

} // namespace tavix_codegen::mid::precision
