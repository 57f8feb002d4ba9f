// The mid-level value table of one planning branch: every value made so far, the automatic
// inputs whose layout a consumer may still fix, and the values holding parameter data. Each beam
// branch has a copy of its own, which shares the values it did not change with the branch it was
// copied from; the chosen branch's values become the program's. Unrelated to the tile lowering's
// state.
#pragma once

#include <set>
#include <vector>

#include "tavix_codegen/graph/ids.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/program.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_codegen/mid/value_id.hpp"
#include "tavix_platform/describe.hpp"
#include "tavix_platform/persistent_vector.hpp"

namespace tavix_codegen::mid {

struct LoweringState {
  // A value's id is its position. Changed through `edit` only, which copies just the segment a
  // copy of the state still shares.
  tavix_platform::PersistentVector<MidValue> values;
  // Members leave the set once a consumer has fixed their layout.
  std::set<MidValueId> automatic_inputs;
  // Parameter inputs and every value derived from one.
  std::set<MidValueId> parameter_values;

  // A fresh value that is its own storage group. Past 2^32 values is a broken invariant.
  MidValueId value(graph::ValueId origin, TensorType tensor_type);
  // A fresh value sharing the storage of `storage_group`, a value of this state.
  MidValueId value_in_storage_group(graph::ValueId origin, TensorType tensor_type,
                                    MidValueId storage_group);
  // `id` must be a value of this state.
  [[nodiscard]] const MidValue& get(MidValueId id) const;
  // A value of `tensor_type` standing for the same graph value as `source`, in its storage group
  // and a parameter value when `source` is one; never automatic.
  MidValueId derived_value(MidValueId source, TensorType tensor_type);
  // Fixes the layout of an automatic input, once: true when `id` was automatic (it now has
  // `layout` and is no longer automatic), false with nothing changed otherwise.
  bool retarget_automatic_input(MidValueId id, Layout layout);

  bool operator==(const LoweringState&) const = default;
};
TAVIX_DESCRIBE(LoweringState, values, automatic_inputs, parameter_values)

} // namespace tavix_codegen::mid
