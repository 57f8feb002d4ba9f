// Builds a small graph through the installed code generator and prints its product.
#include <cstdio>

#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_platform/render.hpp"

int main() {
  tavix_codegen::graph::ComputeGraph graph;
  const auto left = graph.host_input("left", {2, 3});
  const auto right = graph.parameter("right", {3, 4});
  if (!left || !right)
    return 1;
  const auto product = graph.gemm(*left, *right);
  if (!product)
    return 1;
  std::puts(tavix_platform::render(*product).c_str());
  return 0;
}
