// An independent recomputation of the conversion-traffic record, tile region by tile region
// without grouping replicas, against which the scenario cases hold the estimate.
#pragma once

#include "tavix_codegen/estimate/conversion_traffic.hpp"

namespace tavix_codegen::estimate::tests {

// Both layouts must fit the shape; any overflow is a broken invariant.
[[nodiscard]] ConversionTraffic conversion_traffic_reference(const graph::TensorShape& shape,
                                                             const mid::Precision& precision,
                                                             const mid::Layout& from,
                                                             const mid::Layout& to);

} // namespace tavix_codegen::estimate::tests
