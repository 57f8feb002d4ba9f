// Private to the exchange unit: how the critical-window search writes variables, hints and
// linear constraints between expressions into a constraint model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tavix_codegen/exchange/search/critical_window_model.hpp"
#include "tavix_platform/solver/cp_solve.hpp"

namespace tavix_codegen::exchange {

// A new variable over [lower, upper]; returns its index.
std::int32_t add_cp_variable(tavix_platform::solver::CpModelProto& model, std::int64_t lower,
                             std::int64_t upper, std::string name);

void add_cp_hint(tavix_platform::solver::CpModelProto& model, std::int32_t variable,
                 std::int64_t value);

// left <= right, only when the literal is true if one is given.
void add_cp_at_most(tavix_platform::solver::CpModelProto& model, const CpLinearExpression& left,
                    const CpLinearExpression& right,
                    std::optional<std::int32_t> enforcement = std::nullopt);

// left >= right, only when the literal is true if one is given.
inline void add_cp_at_least(tavix_platform::solver::CpModelProto& model,
                            const CpLinearExpression& left, const CpLinearExpression& right,
                            std::optional<std::int32_t> enforcement = std::nullopt) {
  add_cp_at_most(model, right, left, enforcement);
}

inline CpLinearExpression cp_variable(std::int32_t variable, std::int64_t constant = 0) {
  return CpLinearExpression{.terms = {{variable, 1}}, .constant = constant};
}

inline CpLinearExpression cp_constant(std::int64_t constant) {
  return CpLinearExpression{.terms = {}, .constant = constant};
}

// The model `critical_window_order` would hand to the solver, for checking it element by
// element; none where the search declines before solving.
[[nodiscard]] std::optional<tavix_platform::solver::CpModelProto>
critical_window_model(std::span<const PendingTransfer> pending, std::uint16_t tile_count,
                      const MaterializedSchedule& incumbent,
                      std::span<const EncoderFeedbackCut> feedback,
                      std::span<const EncoderTransitionCost> transition_costs);

} // namespace tavix_codegen::exchange
