// The one entry through which the order searches reach the constraint solver: a model, its
// parameters and the answer are the protobuf messages; which engine searches stays inside.
#pragma once

#include <cstdint>

#include "tavix_platform/solver/cp_model.pb.h"

namespace tavix_platform {

// The literal that is true exactly when `literal` is false: ~i, that is -i - 1.
[[nodiscard]] constexpr std::int32_t negated_literal(std::int32_t literal) {
  return ~literal;
}

// Searches `model` under `parameters`. The status is OPTIMAL when the search was exhausted with
// a solution (or, without an objective, found its first one), INFEASIBLE when it was exhausted
// without one, FEASIBLE or UNKNOWN when it was stopped with or without one, and MODEL_INVALID
// for a malformed model or one holding values the engine cannot represent.
[[nodiscard]] solver::CpSolverResponse solve(const solver::CpModelProto& model,
                                             const solver::SatParameters& parameters = {});

} // namespace tavix_platform
