// The conversion strategy of a cast or rearrangement and what it asks of the tile lowering.
#include "tavix_codegen/mid/plan.hpp"

namespace tavix_codegen::mid {

namespace conversion_strategy {
bool uses_intersections(ConversionStrategy strategy) {
  return strategy != ConversionStrategy::LocalKernel;
}
} // namespace conversion_strategy

ConversionStrategy layout_conversion_strategy(const Layout& from, const Layout& to) {
  if (from.order == to.order)
    return ConversionStrategy::DirectRetile;
  return ConversionStrategy::StageLogicalThenTransform;
}

} // namespace tavix_codegen::mid
