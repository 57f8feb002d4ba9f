// The mid-level value table: values are appended only, so an id stays its position for good.
#include "tavix_codegen/mid/lowering/lowering_state.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::mid {

// The new id is the current size, so it equals the value's position. The invariant bounds the size
// before narrowing to 32 bits. A fresh value is its own storage group.
MidValueId LoweringState::value(graph::ValueId origin, TensorType tensor_type) {
  TAVIX_INVARIANT(values.size() <= std::numeric_limits<std::uint32_t>::max(),
                  "a mid-level program holds at most 2^32 values");
  const MidValueId id = MidValueId::from_index(static_cast<std::uint32_t>(values.size()));
  values.push_back(MidValue{
      .id = id, .tensor_type = std::move(tensor_type), .origin = origin, .storage_group = id});
  return id;
}

// The group must already exist. The value is appended as its own group first, and then its group
// is overwritten.
MidValueId LoweringState::value_in_storage_group(graph::ValueId origin, TensorType tensor_type,
                                                 MidValueId storage_group) {
  TAVIX_INVARIANT(storage_group.index() < values.size(),
                  "storage group {} is not a value of the state ({} values)", storage_group,
                  values.size());
  const MidValueId id = value(origin, std::move(tensor_type));
  values.edit_back().storage_group = storage_group;
  return id;
}

const MidValue& LoweringState::get(MidValueId id) const {
  TAVIX_INVARIANT(id.index() < values.size(), "{} is not a value of the state ({} values)", id,
                  values.size());
  return values[id.index()];
}

// The origin and group are copied before appending, because `from` refers into the table that
// `value_in_storage_group` grows. A conversion result shares its source's origin and storage group
// and inherits parameter membership.
MidValueId LoweringState::derived_value(MidValueId source, TensorType tensor_type) {
  const MidValue& from = get(source);
  const graph::ValueId origin = from.origin;
  const MidValueId storage_group = from.storage_group;
  const MidValueId id = value_in_storage_group(origin, std::move(tensor_type), storage_group);
  if (parameter_values.contains(source))
    parameter_values.insert(id);
  return id;
}

// Reports whether `id` was still automatic. Erasing it means the first retarget fixes the layout
// for good: later calls return false and change nothing.
bool LoweringState::retarget_automatic_input(MidValueId id, Layout layout) {
  const auto member = automatic_inputs.find(id);
  if (member == automatic_inputs.end())
    return false;
  TAVIX_INVARIANT(id.index() < values.size(), "automatic input {} is not a value of the state", id);
  automatic_inputs.erase(member);
  values.edit(id.index()).tensor_type.format.layout = std::move(layout);
  return true;
}

} // namespace tavix_codegen::mid
