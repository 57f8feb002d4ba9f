// Scenario case of the key by which the beam is pruned: the future state of a branch does not
// depend on how its mid values are numbered, but tells values sharing one storage group from
// values in two groups.
#include <cstdint>
#include <set>

#include "mid/cases/mid_case_support.hpp"
#include "mid/cases/mid_cases.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/mid/lowering/beam.hpp"
#include "tavix_codegen/mid/lowering/beam_pruning.hpp"
#include "tavix_codegen/mid/lowering/lowering_state.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/check.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::mid::tests {

namespace {

// These are the graph ids of three host inputs and the one tensor type given to every mid value
// that the branch creates.
struct BranchInputs {
  graph::ValueId first;
  graph::ValueId second;
  // The dummy is lowered only when a dummy is prepended; it then takes the lowest mid id and is
  // never listed in the branch's values.
  graph::ValueId dummy;
  TensorType tensor_type;
  // When set, both mid values also go into the automatic inputs; parameter does the same for the
  // parameter values.
  bool automatic = false;
  bool parameter = false;
};

// `prepend_dummy` shifts every later id by one; `aliased` puts the second value into the first
// value's storage group.
BeamBranch branch(const BranchInputs& inputs, bool prepend_dummy, bool aliased) {
  // Each call starts from a fresh state, so the three branches built per iteration share no ids.
  LoweringState state;
  if (prepend_dummy)
    (void)state.value(inputs.dummy, inputs.tensor_type);
  const MidValueId first = state.value(inputs.first, inputs.tensor_type);
  // Either second joins first's storage group, or it gets a group of its own; the ids themselves
  // come out the same in both cases.
  const MidValueId second =
      aliased ? state.value_in_storage_group(inputs.second, inputs.tensor_type, first)
              : state.value(inputs.second, inputs.tensor_type);
  if (inputs.automatic)
    state.automatic_inputs.insert({first, second});
  if (inputs.parameter)
    state.parameter_values.insert({first, second});
  // Operations and peak memory are left empty, so any difference between future states can only
  // come from the lowering state and the value map.
  return BeamBranch{.values = {{inputs.first, first}, {inputs.second, second}},
                    .state = std::move(state),
                    .operations = {},
                    .peak_memory = {}};
}

} // namespace

TAVIX_CASE(randomized_future_state_is_id_independent_but_preserves_aliasing) {
  tavix_platform::CaseRng rng(0x616C696173657321);
  // The seed is fixed, so each run draws the same 128 cases.
  for (std::uint32_t iteration = 0; iteration < 128; ++iteration) {
    graph::ComputeGraph graph;
    // The graph inputs are declared with shape {1}; the mid values take their shape from
    // tensor_type instead, using the drawn extent.
    BranchInputs inputs{
        .first = required(graph.host_input("first", graph::TensorShape{1})),
        .second = required(graph.host_input("second", graph::TensorShape{1})),
        .dummy = required(graph.host_input("dummy", graph::TensorShape{1})),
        .tensor_type = {},
    };
    const auto tiles = rng.range_inclusive<std::uint16_t>(1, 64);
    const std::uint32_t extent = dimension(rng);
    inputs.tensor_type = TensorType{graph::TensorShape{extent}, random_format(rng, tiles)};
    const bool aliases = rng.fair_bool();
    inputs.automatic = rng.fair_bool();
    inputs.parameter = rng.fair_bool();

    const std::set<graph::ValueId> future_origins{inputs.first, inputs.second};
    const auto copies = rng.range_inclusive<std::uint32_t>(1, 8);
    // The constraints name both values, so the future state also covers the copy count and the
    // required format equality.
    const RegionPlanningConstraints constraints{
        .allocation_copies = {{inputs.first, copies}},
        .required_equal_formats = {{inputs.first, inputs.second}},
    };

    // Baseline and renumbered differ only in the id shift, so they must be equal. Changed also
    // flips aliasing, so it must differ; this shows the key drops the numbering but keeps the
    // storage-group sharing.
    const FutureBeamState baseline =
        future_beam_state(branch(inputs, false, aliases), future_origins, constraints);
    const FutureBeamState renumbered =
        future_beam_state(branch(inputs, true, aliases), future_origins, constraints);
    const FutureBeamState changed =
        future_beam_state(branch(inputs, true, !aliases), future_origins, constraints);
    TAVIX_INVARIANT_EQ(baseline, renumbered, "random case {}", iteration);
    TAVIX_INVARIANT(baseline != changed, "random case {}: aliasing lost, both states are {}",
                    iteration, tavix_platform::render(baseline));
  }
}

} // namespace tavix_codegen::mid::tests
