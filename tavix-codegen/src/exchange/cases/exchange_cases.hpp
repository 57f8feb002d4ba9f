// The exchange unit's scenario cases, for the case table.
#pragma once

#include "tavix_platform/case_runner.hpp"

namespace tavix_codegen::exchange::tests {

TAVIX_DECLARE_CASE(exact_preview_matches_commit_without_advancing_encoder_state);
TAVIX_DECLARE_CASE(experimental_input_rank_does_not_renumber_semantic_transfers);
TAVIX_DECLARE_CASE(randomized_multicast_pressure_tracks_remaining_endpoint_work);

} // namespace tavix_codegen::exchange::tests
