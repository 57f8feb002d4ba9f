// Kernel runs: one kernel invocation on one tile, its operands as views. The provenance, kernel
// and requirements that many runs have in common live in one shared metadata record, which the
// lowering interns when it appends a run.
#pragma once

#include <memory>
#include <variant>
#include <vector>

#include "tavix_codegen/low/provenance.hpp"
#include "tavix_codegen/low/shard.hpp"
#include "tavix_codegen/mid/operator.hpp"
#include "tavix_codegen/mid/plan.hpp"
#include "tavix_codegen/mid/requirements.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::low {

namespace tile_kernel {
// A kernel of the mid-level plan, copied unchanged.
struct Planned {
  mid::TileKernelSpec spec;
  bool operator==(const Planned&) const = default;
};
TAVIX_DESCRIBE(Planned, spec)
} // namespace tile_kernel

using TileKernel = std::variant<tile_kernel::Planned>;

// The operand requirements a kernel run satisfies.
namespace kernel_requirements {
// The operator plan's requirements.
struct Operator {
  mid::OperatorRequirements requirements;
  bool operator==(const Operator&) const = default;
};
TAVIX_DESCRIBE(Operator, requirements)

struct Conversion {
  mid::OperandRequirement input;
  mid::OperandRequirement output;
  bool operator==(const Conversion&) const = default;
};
TAVIX_DESCRIBE(Conversion, input, output)
} // namespace kernel_requirements

using KernelRequirements =
    std::variant<kernel_requirements::Operator, kernel_requirements::Conversion>;

struct KernelRunMetadata {
  WorkProvenance provenance;
  TileKernel kernel;
  KernelRequirements requirements;

  bool operator==(const KernelRunMetadata&) const = default;
};
TAVIX_DESCRIBE(KernelRunMetadata, provenance, kernel, requirements)

// One input operand, possibly assembled from several views.
struct KernelOperand {
  std::vector<ShardView> views;

  bool operator==(const KernelOperand&) const = default;
};
TAVIX_DESCRIBE(KernelOperand, views)

struct KernelRun {
  // Shared by every run whose metadata is equal once the run is appended; never null.
  std::shared_ptr<const KernelRunMetadata> metadata;
  // In kernel argument order.
  std::vector<KernelOperand> inputs;
  ShardView output;

  // A run with metadata of its own; equal metadata are shared only when the run is appended.
  [[nodiscard]] static KernelRun create(WorkProvenance provenance, TileKernel kernel,
                                        std::vector<KernelOperand> inputs, ShardView output,
                                        KernelRequirements requirements);

  [[nodiscard]] const WorkProvenance& provenance() const { return metadata->provenance; }
  [[nodiscard]] const TileKernel& kernel() const { return metadata->kernel; }
  [[nodiscard]] const KernelRequirements& requirements() const { return metadata->requirements; }

  // Metadata compare by value, whether shared or not.
  bool operator==(const KernelRun& other) const;
};
TAVIX_DESCRIBE(KernelRun, metadata, inputs, output)

} // namespace tavix_codegen::low
