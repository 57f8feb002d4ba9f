// Totals over the operations of a mid-level program or region.
#include "tavix_codegen/mid/program.hpp"

#include "tavix_platform/arithmetic.hpp"

namespace tavix_codegen::mid {

std::uint64_t total_estimated_cycles(std::span<const MidOperation> operations) {
  std::uint64_t total = 0;
  for (const MidOperation& operation : operations)
    total = tavix_platform::saturating_add(total, operation.estimated_cycles);
  return total;
}

} // namespace tavix_codegen::mid
