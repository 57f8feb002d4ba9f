// The functions the tile-lowering scenario cases share.
#include "low/cases/low_case_support.hpp"

#include <algorithm>

#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/mid/layout.hpp"

namespace tavix_codegen::low::tests {

mid::TensorFormat format(std::uint16_t tile_count) {
  return mid::TensorFormat{.precision = mid::precision::F16{},
                           .layout = mid::Layout::row_sharded(tile_count)};
}

bool contains_phase(const LowProgram& program, const TileWorkList& list, ExchangePhaseId phase) {
  return std::ranges::any_of(program.work(list), [&](const TileWorkRef& step) {
    if (const auto* exchange = std::get_if<tile_work_ref::Exchange>(&step))
      return exchange->phase == phase;
    if (const auto* repeat = std::get_if<tile_work_ref::Repeat>(&step))
      return contains_phase(program, repeat->run.body, phase);
    return false;
  });
}

} // namespace tavix_codegen::low::tests
