// The step of precise retention that does not price, shared with the unit tests: the selection
// over candidates already priced.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tavix_codegen/mid/planning/candidate_retention.hpp"

namespace tavix_codegen::mid::detail {

// Frontier per class, sort and selection over candidates priced in the same order.
[[nodiscard]] std::vector<OperatorCandidate>
retain_priced_candidates(std::vector<OperatorCandidate> candidates,
                         std::span<const OperatorCandidateObjective> objectives,
                         std::uint64_t width);

} // namespace tavix_codegen::mid::detail
