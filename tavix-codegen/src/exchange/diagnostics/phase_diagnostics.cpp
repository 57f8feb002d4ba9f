// Recording a phase's scheduled transfers and summarising them in the diagnostics event. The
// summary is built only when the event's level is enabled.
#include "tavix_codegen/exchange/diagnostics/phase_diagnostics.hpp"

#include <algorithm>
#include <utility>

#include "log_targets.hpp"
#include "tavix_codegen/low/provenance.hpp"
#include "tavix_exchange/phase_builder.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/log.hpp"
#include "tavix_platform/must.hpp"

namespace tavix_codegen::exchange {

namespace {

// Upper bounds on the lengths of the two lists written into the log event.
constexpr std::size_t BUSIEST_TILES_SHOWN = 8;
constexpr std::size_t CHAIN_TAIL_SHOWN = 12;

// Adds with an overflow check. must_fit stops with a message naming the counter instead of letting
// it wrap.
template <typename T> void add_to(T& total, T amount, const char* what) {
  total = tavix_platform::must_fit(tavix_platform::checked_add(total, amount),
                                   "diagnostics counter {} overflows", what);
}

// A bounds-checked lookup of a tile's pressure record. tiles is sized by create.
TilePressure& pressure_of(std::vector<TilePressure>& tiles, std::uint16_t tile) {
  TAVIX_INVARIANT(tile < tiles.size(), "tile {} outside the diagnostics' {} tiles", tile,
                  tiles.size());
  return tiles[tile];
}

// One entry of the busiest tiles, shown as a tuple.
struct BusyTile {
  // final_padding is the horizon minus encoded_end, floored at zero.
  std::uint16_t tile = 0;
  std::uint32_t send_roles = 0;
  std::uint32_t receive_roles = 0;
  std::uint64_t send_words = 0;
  std::uint64_t receive_words = 0;
  std::uint32_t send_availability = 0;
  std::uint32_t receive_availability = 0;
  std::uint32_t encoded_end = 0;
  std::uint32_t final_padding = 0;
};
TAVIX_DESCRIBE_TUPLE_AS(BusyTile, "", tile, send_roles, receive_roles, send_words, receive_words,
                        send_availability, receive_availability, encoded_end, final_padding)

// One transfer of the critical chain's tail, shown as a tuple.
struct ChainStep {
  std::uint64_t index = 0;
  std::uint16_t source = 0;
  std::uint32_t source_address = 0;
  std::vector<TransferDestination> destinations;
  std::uint32_t words = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint16_t blocking_tile = 0;
};
TAVIX_DESCRIBE_TUPLE_AS(ChainStep, "", index, source, source_address, destinations, words, start,
                        end, blocking_tile)

std::vector<BusyTile> busiest_tiles(std::span<const TilePressure> tiles, std::uint32_t horizon,
                                    std::span<const TileAvailability> tile_availability,
                                    const tavix_exchange::PhaseProgramBuilder& builder) {
  // Tiles that neither send nor receive are skipped. encoded_end is zero when the builder reports
  // no cycles for the tile.
  std::vector<BusyTile> busy;
  for (std::uint16_t tile = 0; tile < tiles.size(); ++tile) {
    const TilePressure& pressure = tiles[tile];
    if (pressure.send_roles == 0 && pressure.receive_roles == 0)
      continue;
    const std::uint32_t encoded_end = builder.tile_event_cycles(tile).value_or(0);
    busy.push_back(BusyTile{.tile = tile,
                            .send_roles = pressure.send_roles,
                            .receive_roles = pressure.receive_roles,
                            .send_words = pressure.send_words,
                            .receive_words = pressure.receive_words,
                            .send_availability = tile_availability[tile].send,
                            .receive_availability = tile_availability[tile].receive,
                            .encoded_end = encoded_end,
                            .final_padding = tavix_platform::saturating_sub(horizon, encoded_end)});
  }
  // Most words first, then the later of the two availabilities, then the lower tile.
  auto key = [](const BusyTile& entry) {
    // The sort is descending on (total words, later availability), with ties going to the lower
    // tile, and it keeps at most 8 entries. Example: tiles 3 and 5 with 40 words each and latest
    // availabilities 90 and 120 come out as 5, then 3.
    return std::tuple(entry.send_words + entry.receive_words,
                      std::max(entry.send_availability, entry.receive_availability));
  };
  std::ranges::sort(busy, [&](const BusyTile& left, const BusyTile& right) {
    if (key(left) != key(right))
      return key(left) > key(right);
    return left.tile < right.tile;
  });
  if (busy.size() > BUSIEST_TILES_SHOWN)
    busy.resize(BUSIEST_TILES_SHOWN);
  return busy;
}

// From the transfer that ends last (the last recorded among equal ends) back along the
// predecessor links, earliest first.
std::vector<std::uint64_t> critical_chain(std::span<const ScheduledTransferDiagnostic> transfers) {
  // An empty record list gives an empty chain.
  std::vector<std::uint64_t> chain;
  if (transfers.empty())
    return chain;
  std::uint64_t critical = 0;
  for (std::uint64_t index = 1; index < transfers.size(); ++index) {
    // Using >= moves critical onto later records with an equal end. Ends {5, 9, 9} pick index 2.
    if (transfers[index].end >= transfers[critical].end)
      critical = index;
  }
  // Predecessors are always earlier records, so the walk ends.
  for (std::optional<std::uint64_t> current = critical; current;
       current = transfers[*current].predecessor)
    chain.push_back(*current);
  std::ranges::reverse(chain);
  return chain;
}

} // namespace

// Sizing tiles to tile_count lets record accept any tile index below it.
PhaseDiagnostics PhaseDiagnostics::create(std::uint16_t tile_count) {
  PhaseDiagnostics diagnostics;
  diagnostics.tiles.resize(tile_count);
  return diagnostics;
}

void PhaseDiagnostics::record(std::uint16_t source, std::uint32_t source_address,
                              std::span<const TransferDestination> destinations,
                              std::uint32_t words, std::uint32_t start, std::uint32_t end,
                              std::uint16_t blocking_tile) {
  // id is the index the new record will take once it is pushed.
  const std::uint64_t id = transfers.size();
  // The predecessor is read before this transfer updates last_transfer. When the blocking tile is
  // the source or a destination, it therefore points to that tile's previous transfer, not to this
  // one.
  const std::optional<std::uint64_t> predecessor = pressure_of(tiles, blocking_tile).last_transfer;

  TilePressure& sender = pressure_of(tiles, source);
  add_to<std::uint32_t>(sender.send_roles, 1, "send_roles");
  add_to<std::uint64_t>(sender.send_words, words, "send_words");
  sender.last_transfer = id;
  for (const TransferDestination& destination : destinations) {
    TilePressure& receiver = pressure_of(tiles, destination.tile);
    add_to<std::uint32_t>(receiver.receive_roles, 1, "receive_roles");
    add_to<std::uint64_t>(receiver.receive_words, words, "receive_words");
    receiver.last_transfer = id;
  }

  add_to<std::uint64_t>(source_words, words, "source_words");
  // Destination words count each destination separately: 3 destinations of 64 words add 192.
  const std::uint64_t fanned = tavix_platform::must_fit(
      tavix_platform::checked_mul<std::uint64_t>(destinations.size(), words),
      "diagnostics destination words overflow");
  add_to(destination_words, fanned, "destination_words");
  // A transfer counts as multicast only when it has two or more destinations.
  if (destinations.size() >= 2)
    add_to<std::uint64_t>(multicast_chunks, 1, "multicast_chunks");
  maximum_fanout = std::max<std::uint64_t>(maximum_fanout, destinations.size());

  transfers.push_back(ScheduledTransferDiagnostic{
      .source = source,
      .source_address = source_address,
      .destinations = std::vector<TransferDestination>(destinations.begin(), destinations.end()),
      .words = words,
      .start = start,
      .end = end,
      .blocking_tile = blocking_tile,
      .predecessor = predecessor});
}

void PhaseDiagnostics::emit(std::uint32_t phase, const low::WorkProvenance& provenance,
                            std::uint32_t horizon,
                            std::span<const TileAvailability> tile_availability,
                            const tavix_exchange::PhaseProgramBuilder& builder) const {
  // The summary is skipped entirely when Info is disabled for this target, so none of the work
  // below runs.
  if (!tavix_platform::log::enabled(tavix_platform::log::Level::Info, LOG_TARGET))
    return;
  // Availability is indexed by tile in the loop below, so it must cover every tile.
  TAVIX_INVARIANT(tile_availability.size() >= tiles.size(), "{} availabilities for {} tiles",
                  tile_availability.size(), tiles.size());

  // role_word_lower_bound is the largest word total any single tile sends or receives. The
  // scheduler excess further down is the horizon minus this value, floored at zero.
  std::uint64_t role_word_lower_bound = 0;
  std::uint64_t maximum_scheduled_wait = 0;
  for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
    const TilePressure& pressure = tiles[tile];
    role_word_lower_bound =
        std::max({role_word_lower_bound, pressure.send_words, pressure.receive_words});
    const TileAvailability& availability = tile_availability[tile];
    // A tile's wait is its availability minus its words in the same role, floored at zero. A send
    // availability of 100 with 60 send words gives 40.
    maximum_scheduled_wait = std::max(
        {maximum_scheduled_wait,
         tavix_platform::saturating_sub<std::uint64_t>(availability.send, pressure.send_words),
         tavix_platform::saturating_sub<std::uint64_t>(availability.receive,
                                                       pressure.receive_words)});
  }

  std::uint64_t total_final_padding = 0;
  std::uint32_t maximum_final_padding = 0;
  // Padding counts only builder tiles that report a nonzero cycle count. The mean divides by the
  // builder's active tile count and is zero when there are none.
  for (std::uint16_t tile = 0; tile < builder.tile_count(); ++tile) {
    const auto cycles = builder.tile_event_cycles(tile);
    if (!cycles || *cycles == 0)
      continue;
    const std::uint32_t padding = tavix_platform::saturating_sub(horizon, *cycles);
    add_to<std::uint64_t>(total_final_padding, padding, "total final padding");
    maximum_final_padding = std::max(maximum_final_padding, padding);
  }
  const std::uint64_t active_builders = builder.active_tile_count();
  const std::uint64_t mean_final_padding =
      active_builders == 0 ? 0 : total_final_padding / active_builders;
  const std::uint64_t scheduler_excess =
      tavix_platform::saturating_sub<std::uint64_t>(horizon, role_word_lower_bound);

  const std::vector<std::uint64_t> chain = critical_chain(transfers);
  std::vector<ChainStep> tail;
  // The start index keeps the last 12 links of the chain, or all of them when it is shorter. A
  // chain of 20 links shows positions 8 to 19.
  for (std::size_t position = chain.size() - std::min(chain.size(), CHAIN_TAIL_SHOWN);
       position < chain.size(); ++position) {
    const ScheduledTransferDiagnostic& transfer = transfers[chain[position]];
    tail.push_back(ChainStep{.index = chain[position],
                             .source = transfer.source,
                             .source_address = transfer.source_address,
                             .destinations = transfer.destinations,
                             .words = transfer.words,
                             .start = transfer.start,
                             .end = transfer.end,
                             .blocking_tile = transfer.blocking_tile});
  }

  using tavix_platform::log::field;
  // busiest_tiles runs only here, so it is computed only when the event is actually emitted.
  TAVIX_LOG(Info, LOG_TARGET, "exchange scheduler diagnostics", field("phase", phase),
            field("provenance", provenance),
            field("scheduled_chunks", static_cast<std::uint64_t>(transfers.size())),
            field("multicast_chunks", multicast_chunks), field("maximum_fanout", maximum_fanout),
            field("maximum_endpoint_roles", maximum_endpoint_roles),
            field("source_words", source_words), field("destination_words", destination_words),
            field("role_word_lower_bound_cycles", role_word_lower_bound),
            field("scheduled_horizon_cycles", horizon),
            field("scheduler_excess_cycles", scheduler_excess),
            field("maximum_scheduled_wait_cycles", maximum_scheduled_wait),
            field("mean_final_padding_cycles", mean_final_padding),
            field("maximum_final_padding_cycles", maximum_final_padding),
            field("critical_chain_length", static_cast<std::uint64_t>(chain.size())),
            field("critical_chain_tail", tail),
            field("busiest_tiles", busiest_tiles(tiles, horizon, tile_availability, builder)));
}

} // namespace tavix_codegen::exchange
