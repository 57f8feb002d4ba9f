// Element precisions of tensors and of kernel accumulation. The F8E4M3 scale exponent is part
// of the precision: two exponents are two precisions for equality, ordering and hashing.
#pragma once

#include <compare>
#include <cstdint>
#include <variant>

#include "tavix_platform/describe.hpp"
#include "tavix_platform/hash.hpp"

namespace tavix_codegen::mid {

namespace precision {
struct F8E4M3 {
  std::int8_t scale_exponent = 0;
  auto operator<=>(const F8E4M3&) const = default;
};
TAVIX_DESCRIBE(F8E4M3, scale_exponent)

struct F16 {
  auto operator<=>(const F16&) const = default;
};
TAVIX_DESCRIBE(F16)

struct F32 {
  auto operator<=>(const F32&) const = default;
};
TAVIX_DESCRIBE(F32)
} // namespace precision

// Every F8E4M3 orders below F16, which orders below F32.
using Precision = std::variant<precision::F8E4M3, precision::F16, precision::F32>;

namespace precision {
// The element size: 1, 2 or 4 bytes.
[[nodiscard]] std::uint64_t bytes(const Precision& precision);

// The panel width of the `Left` order and the row-group height of the right and block-major
// orders: 32 bytes of elements, so 32 at F8E4M3, 16 at F16, 8 at F32.
[[nodiscard]] std::uint32_t panel_micro_dimension(const Precision& precision);
} // namespace precision

// F32 multiplies accumulate in F32, all others in F16.
enum class AccumulationPrecision : std::uint8_t { F16, F32 };
TAVIX_DESCRIBE_ENUM(AccumulationPrecision, F16, F32)

} // namespace tavix_codegen::mid

// Parts of the rearrangement-cost cache key.
TAVIX_DERIVED_STD_HASH(tavix_codegen::mid::precision::F8E4M3);
TAVIX_DERIVED_STD_HASH(tavix_codegen::mid::precision::F16);
TAVIX_DERIVED_STD_HASH(tavix_codegen::mid::precision::F32);
