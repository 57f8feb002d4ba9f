// Transfer preparation: one logical exchange of a low-level phase cut into the word-aligned
// chunks the scheduler moves, each inside one span of the source and of every destination and
// at most one message long. The stage entry runs it on every logical exchange of a phase.
#pragma once

#include <expected>
#include <vector>

#include "tavix_codegen/exchange/lowering_error.hpp"
#include "tavix_codegen/exchange/pending_transfer.hpp"

namespace tavix_codegen::low {
struct LowProgram;
struct LogicalExchange;
} // namespace tavix_codegen::low

namespace tavix_codegen::place {
struct Placement;
} // namespace tavix_codegen::place

namespace tavix_codegen::exchange {

// The chunks in source order. Bytes pair up in logical element order when a `Semantic`
// exchange changes the element order, in storage order otherwise. `InvalidDestination` for a
// read-only alias destination, `UnplacedShard`, `Storage`, `SizeMismatch` when there is no
// destination or the views carry different bytes, `UnalignedPayload` for a span that is not
// word aligned, `Overflow` for address arithmetic that leaves u32.
[[nodiscard]] std::expected<std::vector<PendingTransfer>, ExchangeLoweringError>
prepare_transfer(const low::LowProgram& program, const place::Placement& placement,
                 const low::LogicalExchange& transfer);

} // namespace tavix_codegen::exchange
