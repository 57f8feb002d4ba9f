// Why a piece of low-level work exists: the graph operation it serves, the value it produces
// or moves, and the reason. Exchange phases, kernel runs and repeat runs carry it into the logs
// and the later stages.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tavix_codegen/graph/ids.hpp"
#include "tavix_codegen/mid/value_id.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::low {

namespace work_reason {
struct OperatorKernel {
  bool operator==(const OperatorKernel&) const = default;
};
TAVIX_DESCRIBE(OperatorKernel)

// Moves operand `input` of an operator.
struct OperatorInput {
  std::uint16_t input = 0;
  bool operator==(const OperatorInput&) const = default;
};
// Written with its field name although it has only one: "OperatorInput { input: 1 }".
inline void tavix_render(std::string& out, const OperatorInput& reason) {
  out += "OperatorInput { input: ";
  tavix_platform::render_to(out, reason.input);
  out += " }";
}

// Moves inputs of several operands, as a merged exchange phase does.
struct OperatorInputs {
  bool operator==(const OperatorInputs&) const = default;
};
TAVIX_DESCRIBE(OperatorInputs)

struct PrecisionCast {
  bool operator==(const PrecisionCast&) const = default;
};
TAVIX_DESCRIBE(PrecisionCast)

struct LayoutRearrangement {
  bool operator==(const LayoutRearrangement&) const = default;
};
TAVIX_DESCRIBE(LayoutRearrangement)

struct Repeat {
  bool operator==(const Repeat&) const = default;
};
TAVIX_DESCRIBE(Repeat)
} // namespace work_reason

using WorkReason = std::variant<work_reason::OperatorKernel, work_reason::OperatorInput,
                                work_reason::OperatorInputs, work_reason::PrecisionCast,
                                work_reason::LayoutRearrangement, work_reason::Repeat>;

struct WorkProvenance {
  std::optional<graph::OperationId> operation;
  std::optional<mid::MidValueId> value;
  WorkReason reason;

  bool operator==(const WorkProvenance&) const = default;
};
TAVIX_DESCRIBE(WorkProvenance, operation, value, reason)

} // namespace tavix_codegen::low
