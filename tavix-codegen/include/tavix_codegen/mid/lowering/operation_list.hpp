// The operations a planning branch has appended so far, in program order. A copy shares every
// operation that neither it nor its original changed, so the many variants of one branch cost
// little more than the operations each adds.
#pragma once

#include "tavix_platform/persistent_vector.hpp"

namespace tavix_codegen::mid {

struct MidOperation;

using OperationList = tavix_platform::PersistentVector<MidOperation>;

} // namespace tavix_codegen::mid
