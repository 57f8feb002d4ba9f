// The table of scenario cases. Each unit declares its cases in its cases/<unit>_cases.hpp.
#include "tavix_platform/case_runner.hpp"

#include "case_table.hpp"
#include "cost/cases/cost_cases.hpp"
#include "estimate/cases/estimate_cases.hpp"
#include "exchange/cases/exchange_cases.hpp"
#include "graph/cases/graph_cases.hpp"
#include "kernel/cases/kernel_cases.hpp"
#include "low/cases/low_cases.hpp"
#include "memory/cases/memory_cases.hpp"
#include "mid/cases/mid_cases.hpp"
#include "place/cases/place_cases.hpp"
#include "root/cases/root_cases.hpp"
#include "storage/cases/storage_cases.hpp"
#include "tile/cases/tile_cases.hpp"

namespace tavix_codegen {

namespace {
// Entries are added here, in ascending name order, as each unit's cases are built.
constexpr tavix_platform::CaseRecord case_records[] = {
    TAVIX_CASE_ENTRY(cost::tests, randomized_pointwise_costs_track_spatial_work_per_tile),
    TAVIX_CASE_ENTRY(estimate::tests, randomized_average_shard_storage_covers_spatial_work),
    TAVIX_CASE_ENTRY(estimate::tests, randomized_conversion_traffic_counts_fragmented_multicasts),
    TAVIX_CASE_ENTRY(exchange::tests, compound_ejection_composes_semantic_frontier_moves),
    TAVIX_CASE_ENTRY(exchange::tests, ejection_chain_orders_remain_semantic_permutations),
    TAVIX_CASE_ENTRY(exchange::tests,
                     encoder_feedback_requires_diversity_and_a_different_terminal_transfer),
    TAVIX_CASE_ENTRY(exchange::tests, encoder_transition_cost_is_conditional_on_the_learned_order),
    TAVIX_CASE_ENTRY(exchange::tests, endpoint_block_rotation_reports_and_ranks_ejected_transfers),
    TAVIX_CASE_ENTRY(exchange::tests, exact_preview_matches_commit_without_advancing_encoder_state),
    TAVIX_CASE_ENTRY(exchange::tests, experimental_input_rank_does_not_renumber_semantic_transfers),
    TAVIX_CASE_ENTRY(exchange::tests,
                     population_repair_perturbs_only_destroyed_transfers_within_radius),
    TAVIX_CASE_ENTRY(exchange::tests,
                     randomized_captured_schedule_replays_are_deterministic_and_valid),
    TAVIX_CASE_ENTRY(exchange::tests,
                     randomized_gemm_exchanges_produce_one_executable_row_per_tile),
    TAVIX_CASE_ENTRY(exchange::tests,
                     randomized_matching_wave_orders_are_permutations_and_topological),
    TAVIX_CASE_ENTRY(exchange::tests, randomized_multicast_pressure_tracks_remaining_endpoint_work),
    TAVIX_CASE_ENTRY(exchange::tests, randomized_priority_topological_orders_preserve_every_edge),
    TAVIX_CASE_ENTRY(exchange::tests, randomized_ready_matchings_have_maximum_cardinality),
    TAVIX_CASE_ENTRY(exchange::tests,
                     randomized_transfer_schedules_preserve_hazards_without_same_role_overlap),
    TAVIX_CASE_ENTRY(exchange::tests, reduced_milp_respects_precedence_and_delivery_tails),
    TAVIX_CASE_ENTRY(graph::tests, randomized_attention_preserves_query_and_value_axes),
    TAVIX_CASE_ENTRY(graph::tests, randomized_attention_rejects_nonpositive_or_nonfinite_scales),
    TAVIX_CASE_ENTRY(graph::tests,
                     randomized_batched_gemm_preserves_matrix_axes_and_broadcasts_batch),
    TAVIX_CASE_ENTRY(graph::tests, randomized_split_heads_preserves_every_projection_element),
    TAVIX_CASE_ENTRY(kernel::tests, randomized_gelu_abis_select_supported_layout_paths),
    TAVIX_CASE_ENTRY(kernel::tests, randomized_gemm_abis_resolve_to_retained_symbols),
    TAVIX_CASE_ENTRY(kernel::tests,
                     randomized_gemm_plans_compile_and_select_scheduled_row_specializations),
    TAVIX_CASE_ENTRY(low::tests, randomized_blocked_gemms_expand_to_tile_kernel_phases),
    TAVIX_CASE_ENTRY(low::tests, randomized_broadcast_adds_schedule_remote_singleton_views),
    TAVIX_CASE_ENTRY(low::tests, randomized_dispatch_streaming_defers_one_use_rearrangements),
    TAVIX_CASE_ENTRY(low::tests,
                     randomized_gemm_grid_orders_align_operands_and_pair_shared_payloads),
    TAVIX_CASE_ENTRY(low::tests,
                     randomized_linear_shards_cover_flat_storage_once_in_balanced_grains),
    TAVIX_CASE_ENTRY(low::tests, randomized_multiaxis_shards_cover_padded_extents_in_whole_blocks),
    TAVIX_CASE_ENTRY(low::tests, randomized_odd_capacities_use_nonempty_active_tile_subsets),
    TAVIX_CASE_ENTRY(low::tests, randomized_parallel_reduction_gemms_lower_to_packed_reductions),
    TAVIX_CASE_ENTRY(low::tests,
                     randomized_parameter_owner_groups_pack_independently_of_compute_tiles),
    TAVIX_CASE_ENTRY(low::tests, randomized_partially_sharded_weight_grids_preserve_storage),
    TAVIX_CASE_ENTRY(low::tests, randomized_pointwise_dispatch_skips_empty_output_shards),
    TAVIX_CASE_ENTRY(low::tests, randomized_repeats_alias_fresh_results_after_the_last_carried_use),
    TAVIX_CASE_ENTRY(low::tests, randomized_repeats_remain_structured_per_tile),
    TAVIX_CASE_ENTRY(low::tests, randomized_resident_blocked_weights_lower_without_panel_copies),
    TAVIX_CASE_ENTRY(low::tests, randomized_same_order_retiles_exchange_into_final_values),
    TAVIX_CASE_ENTRY(low::tests, randomized_schedules_make_kernel_operands_resident),
    TAVIX_CASE_ENTRY(low::tests, randomized_split_head_mappings_are_bijective_rectangles),
    TAVIX_CASE_ENTRY(low::tests, randomized_tile_local_gelu_reorders_without_exchange),
    TAVIX_CASE_ENTRY(memory::tests, randomized_memory_requests_are_aligned_bounded_and_disjoint),
    TAVIX_CASE_ENTRY(mid::tests, randomized_active_tile_candidates_bound_idle_capacity),
    TAVIX_CASE_ENTRY(mid::tests, randomized_axis_tiling_applies_or_rejects_padding),
    TAVIX_CASE_ENTRY(mid::tests,
                     randomized_beam_search_preserves_formats_needed_by_later_operators),
    TAVIX_CASE_ENTRY(mid::tests, randomized_cycle_model_rewards_direct_interleaved_weight_loads),
    TAVIX_CASE_ENTRY(mid::tests, randomized_future_state_is_id_independent_but_preserves_aliasing),
    TAVIX_CASE_ENTRY(mid::tests, randomized_gemm_lowering_makes_every_format_boundary_explicit),
    TAVIX_CASE_ENTRY(mid::tests, randomized_gemm_lowering_rejects_per_batch_weights),
    TAVIX_CASE_ENTRY(mid::tests, randomized_gemms_choose_precision_independently_within_one_graph),
    TAVIX_CASE_ENTRY(mid::tests, randomized_memory_peaks_reserve_disjoint_class_arenas),
    TAVIX_CASE_ENTRY(mid::tests, randomized_non_gemm_lowering_honors_operator_plans),
    TAVIX_CASE_ENTRY(mid::tests,
                     randomized_parallel_reduction_candidates_cover_uneven_three_axis_grids),
    TAVIX_CASE_ENTRY(mid::tests,
                     randomized_parameter_storage_balances_one_copy_independently_of_compute_grids),
    TAVIX_CASE_ENTRY(mid::tests, randomized_repeat_lowering_retains_sequences_without_unrolling),
    TAVIX_CASE_ENTRY(mid::tests, randomized_shape_aware_tile_candidates_follow_graph_extents),
    TAVIX_CASE_ENTRY(mid::tests, randomized_single_use_views_are_claimed_by_slice_consumers),
    TAVIX_CASE_ENTRY(mid::tests, randomized_unclaimed_deferred_offers_restore_materialization_cost),
    TAVIX_CASE_ENTRY(place::tests,
                     randomized_compact_arenas_keep_sequential_phases_below_their_peak_span),
    TAVIX_CASE_ENTRY(place::tests, randomized_gemm_placement_respects_classes_and_kernel_views),
    TAVIX_CASE_ENTRY(place::tests, randomized_sequential_pointwise_values_reuse_dead_input_storage),
    TAVIX_CASE_ENTRY(storage::tests, randomized_attention_micro_panels_are_directly_transferable),
    TAVIX_CASE_ENTRY(storage::tests, randomized_block_major_panels_are_single_contiguous_spans),
    TAVIX_CASE_ENTRY(storage::tests,
                     randomized_panel_mappings_are_bijections_and_views_preserve_element_count),
    TAVIX_CASE_ENTRY(tests, emits_resolved_exchange_and_compute_steps),
    TAVIX_CASE_ENTRY(tests, randomized_repeat_patch_code_is_independent_of_iteration_count),
    TAVIX_CASE_ENTRY(tests, rejects_unresolved_or_malformed_inputs),
    TAVIX_CASE_ENTRY(tile::tests, randomized_gemms_finalize_to_address_resolved_tile_programs),
    TAVIX_CASE_ENTRY(tile::tests, randomized_local_copy_calls_never_launch_zero_work_workers),
};
} // namespace

// Returns a span over the file's constexpr case_records array. The span's length is the array's
// length, deduced from its initializer, so adding a TAVIX_CASE_ENTRY line is all it takes for a
// case to reach the runner. The records have static storage, so the span stays valid for the life
// of the program and can be returned without copying.
std::span<const tavix_platform::CaseRecord> case_table() {
  // The array converts to the span implicitly. If an entry is added or removed, the size follows
  // with no count to keep in step.
  return case_records;
}

// Because this main is declared inside namespace tavix_codegen, the language treats it as an
// ordinary function, not the program entry point. Its caller supplies argc and argv exactly as the
// process received them.
int main(int argc, const char* const* argv) {
  // The whole table and the command line go to run_cases unchanged. Whatever run_cases returns is
  // the status this function returns.
  return tavix_platform::run_cases(case_table(), argc, argv);
}

} // namespace tavix_codegen
