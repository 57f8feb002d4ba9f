// Exchange phases: sets of logical transfers between shard views that execute together. The
// exchange stage turns each phase, in program order, into one timed physical phase.
#pragma once

#include <cstdint>
#include <vector>

#include "tavix_codegen/low/ids.hpp"
#include "tavix_codegen/low/provenance.hpp"
#include "tavix_codegen/low/shard.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::low {

// `Semantic`: elements move in logical order, source and destination paired element by
// element. `Physical`: the source view's bytes move in raw storage order (packed reduction
// buffers).
enum class ExchangeOrder : std::uint8_t { Semantic, Physical };
TAVIX_DESCRIBE_ENUM(ExchangeOrder, Semantic, Physical)

struct LogicalExchange {
  ShardView source;
  // Ascending, without duplicates.
  std::vector<ShardView> destinations;
  ExchangeOrder order = ExchangeOrder::Semantic;

  bool operator==(const LogicalExchange&) const = default;
};
TAVIX_DESCRIBE(LogicalExchange, source, destinations, order)

struct ExchangePhase {
  // The phase's position in the program's phase list.
  ExchangePhaseId id;
  WorkProvenance provenance;
  // In the order their batches were appended; within a batch by ascending source view.
  std::vector<LogicalExchange> transfers;

  bool operator==(const ExchangePhase&) const = default;
};
TAVIX_DESCRIBE(ExchangePhase, id, provenance, transfers)

} // namespace tavix_codegen::low
