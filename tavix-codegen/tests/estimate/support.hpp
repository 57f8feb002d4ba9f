// Operands shared by the estimate unit's tests.
#pragma once

#include <cstdint>
#include <limits>

#include "tavix_codegen/mid/operator.hpp"

namespace tavix_codegen::estimate::test_support {

inline const mid::Precision F16 = mid::precision::F16{};
inline const mid::Precision F32 = mid::precision::F32{};
// What an estimate returns for a size it cannot resolve.
inline constexpr std::uint64_t UNRESOLVED = std::numeric_limits<std::uint64_t>::max();

// An F16 blocked matrix product; both kernels carry the dispatch's blocks.
inline mid::OperatorDispatch
blocked(std::uint32_t inner_block, std::uint32_t output_column_block,
        mid::GemmOrientation orientation = mid::GemmOrientation::Normal,
        mid::GemmDistribution distribution = mid::gemm_distribution::OutputStationary{}) {
  const mid::tile_kernel_spec::Gemm kernel{
      .multiply = F16, .inner_block = inner_block, .output_columns = output_column_block};
  return mid::operator_dispatch::BlockedGemm{.initialize = kernel,
                                             .accumulate = kernel,
                                             .inner_block = inner_block,
                                             .output_column_block = output_column_block,
                                             .orientation = orientation,
                                             .distribution = distribution};
}

} // namespace tavix_codegen::estimate::test_support
