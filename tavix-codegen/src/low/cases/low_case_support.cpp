// The functions the tile-lowering scenario cases share.
#include "low/cases/low_case_support.hpp"

#include <algorithm>

#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/must.hpp"

namespace tavix_codegen::low::tests {

// Both the precision and the layout are fixed here, so every caller that asks for the same tile
// count gets the same format. Cases use it for graph inputs and for operator candidates alike.
mid::TensorFormat format(std::uint16_t tile_count) {
  return mid::TensorFormat{.precision = mid::precision::F16{},
                           .layout = mid::Layout::row_sharded(tile_count)};
}

// The left operand enters as a host input and the right as a parameter, so the two operands reach
// the planner from different kinds of source. Any graph error stops the case through `required`.
GemmGraph gemm_graph(graph::TensorShape left_shape, graph::TensorShape right_shape) {
  GemmGraph gemm;
  gemm.left = required(gemm.graph.host_input("left", std::move(left_shape)));
  gemm.right = required(gemm.graph.parameter("right", std::move(right_shape)));
  gemm.product = required(gemm.graph.gemm(gemm.left, gemm.right));
  required(gemm.graph.set_outputs({gemm.product}));
  return gemm;
}

// The config is taken by value and moved through both `with_input` calls, so callers can chain it.
// The 64 is the left operand's panel inner size and the right operand's row block.
mid::PipelineConfig with_panel_gemm_inputs(mid::PipelineConfig config, const GemmGraph& gemm,
                                           std::uint16_t tile_count) {
  return std::move(config)
      .with_input(gemm.left, mid::TensorFormat{.precision = mid::precision::F16{},
                                               .layout = mid::Layout::panel_left(64, tile_count)})
      .with_input(gemm.right,
                  mid::TensorFormat{.precision = mid::precision::F16{},
                                    .layout = mid::Layout::block_major_matrix(64, tile_count)});
}

std::uint32_t checked_product(std::uint32_t a, std::uint32_t b) {
  return tavix_platform::must_fit(tavix_platform::checked_mul(a, b), "{} x {} overflows", a, b);
}

// A repeat step recurses into its body's list, which is what covers nesting at any depth. Kernel
// steps and every other step kind count as false, and an empty list yields false.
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
