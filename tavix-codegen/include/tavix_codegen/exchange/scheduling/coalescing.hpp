// Merging of consecutive chunks that continue each other on the source and on every
// destination, so that a phase schedules fewer, longer transfers.
#pragma once

#include <vector>

#include "tavix_codegen/exchange/pending_transfer.hpp"

namespace tavix_codegen::exchange {

// Only neighbours in list order merge, runs grow left to right, and a run stops before it
// would pass 4148 words: the chunk that does not fit starts the next run.
[[nodiscard]] std::vector<PendingTransfer>
coalesce_pending_transfers(std::vector<PendingTransfer> pending);

} // namespace tavix_codegen::exchange
