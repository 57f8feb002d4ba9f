// Kernel runs with metadata of their own, and their value comparison.
#include "tavix_codegen/low/kernel_run.hpp"

#include <utility>

namespace tavix_codegen::low {

// The metadata sits behind a pointer to const, so copies of a run share its provenance, kernel and
// requirements, while inputs and output stay per run.
KernelRun KernelRun::create(WorkProvenance provenance, TileKernel kernel,
                            std::vector<KernelOperand> inputs, ShardView output,
                            KernelRequirements requirements) {
  return KernelRun{.metadata = std::make_shared<const KernelRunMetadata>(
                       KernelRunMetadata{.provenance = std::move(provenance),
                                         .kernel = std::move(kernel),
                                         .requirements = std::move(requirements)}),
                   .inputs = std::move(inputs),
                   .output = std::move(output)};
}

bool KernelRun::operator==(const KernelRun& other) const {
  // Metadata match if both point to the same object (both null included) or both are non-null with
  // equal contents. One null and one non-null never match.
  const bool same_metadata =
      metadata == other.metadata || (metadata && other.metadata && *metadata == *other.metadata);
  return same_metadata && inputs == other.inputs && output == other.output;
}

} // namespace tavix_codegen::low
