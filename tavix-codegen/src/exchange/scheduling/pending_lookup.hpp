// Private to the exchange unit: a transfer by its index in its phase's pending list, for the
// scheduling steps that hold indices their own earlier steps produced.
#pragma once

#include <cstdint>
#include <span>

#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::exchange {

inline const PendingTransfer& pending_at(std::span<const PendingTransfer> pending,
                                         std::uint64_t index) {
  TAVIX_INVARIANT(index < pending.size(), "transfer {} outside {} pending transfers", index,
                  pending.size());
  return pending[index];
}

} // namespace tavix_codegen::exchange
