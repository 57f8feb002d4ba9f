// The pieces of the critical-window constraint model that the search and its learned feedback
// share: the one order literal per transfer pair with the two conditional no-overlap
// constraints of two intervals, and the learned cuts and transition costs added to a model.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tavix_codegen/exchange/search/critical_window.hpp"
#include "tavix_codegen/exchange/search/exact_beams.hpp"
#include "tavix_codegen/exchange/search/search_driver.hpp"

namespace tavix_platform::solver {
class CpModelProto;
} // namespace tavix_platform::solver

namespace tavix_codegen::exchange {

// The order literal (a Boolean variable index) of each transfer pair; true when lower comes
// first.
using CpPairOrders = std::map<TransferPair, std::int32_t>;

// The intervals of every activity on one tile endpoint.
using RoleIntervalsByResource =
    std::map<std::pair<std::uint16_t, BottleneckRole>, std::vector<ExactRoleInterval>>;

// sum(coefficient × variable) + constant.
struct CpLinearExpression {
  std::vector<std::pair<std::int32_t, std::int64_t>> terms;
  std::int64_t constant = 0;
  bool operator==(const CpLinearExpression&) const = default;
};

// starts[p] + offset when the interval's transfer is selected at position p, else fixed.
[[nodiscard]] CpLinearExpression
cp_role_expression(const ExactRoleInterval& role,
                   std::span<const std::optional<std::uint64_t>> selected_position,
                   std::span<const std::int32_t> starts, std::int64_t offset, std::int64_t fixed);

// The pair literal of the two intervals' transfers (created, named and hinted by incumbent rank
// when pair_orders lacks it) and, under it and its negation, the two orders of the intervals;
// memory_window ends each interval at its memory end instead of its end.
void enforce_cp_non_overlap(tavix_platform::solver::CpModelProto& model,
                            std::span<const std::int32_t> starts,
                            std::span<const std::optional<std::uint64_t>> selected_position,
                            std::span<const std::uint64_t> incumbent_rank,
                            CpPairOrders& pair_orders, const ExactRoleInterval& left,
                            const ExactRoleInterval& right, bool memory_window);

// Returns the cuts counted as applied: those whose every constraint entered the model.
std::uint64_t apply_encoder_feedback_cuts(tavix_platform::solver::CpModelProto& model,
                                          const CpPairOrders& pair_orders,
                                          std::span<const EncoderFeedbackCut> feedback);

// Returns the delays that entered the model: those whose two transfers have intervals on the
// cost's endpoint and an order literal.
std::uint64_t apply_encoder_transition_costs(
    tavix_platform::solver::CpModelProto& model, std::span<const std::int32_t> starts,
    std::span<const std::optional<std::uint64_t>> selected_position,
    const RoleIntervalsByResource& roles_by_resource, const CpPairOrders& pair_orders,
    std::span<const EncoderTransitionCost> transition_costs);

} // namespace tavix_codegen::exchange
