// Dispatch policies for output shards without elements.
#include "tavix_codegen/mid/operator.hpp"

namespace tavix_codegen::mid::operator_dispatch {

// A pointwise kernel simply has no work on an empty shard; the blocked and head-split
// lowerings need every tile of the output layout to hold elements.
EmptyOutputShardPolicy empty_output_shard_policy(const OperatorDispatch& dispatch) {
  return std::holds_alternative<Pointwise>(dispatch) ? EmptyOutputShardPolicy::Skip
                                                     : EmptyOutputShardPolicy::Reject;
}

} // namespace tavix_codegen::mid::operator_dispatch
