// The receive configuration of a phase, shared by the stage entry and the standalone replay.
#include "tavix_codegen/exchange/scheduling/receive_configuration.hpp"

#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/must.hpp"

namespace tavix_codegen::exchange {

[[nodiscard]] std::expected<ReceiveConfiguration, ExchangeLoweringError>
receive_configuration(std::span<const PendingTransfer> pending, std::uint16_t tile_count) {
  ReceiveConfiguration configuration{.receive_counts = std::vector<std::uint64_t>(tile_count, 0),
                                     .incoming_bases = std::vector<std::uint32_t>(tile_count, 0)};
  for (const PendingTransfer& transfer : pending) {
    for (const TransferDestination& destination : transfer.destinations) {
      if (destination.tile >= tile_count)
        return std::unexpected<ExchangeLoweringError>(
            exchange_lowering_error::InvalidDestination{});
      configuration.receive_counts[destination.tile] =
          tavix_platform::must_fit(tavix_platform::checked_add<std::uint64_t>(
                                       configuration.receive_counts[destination.tile], 1),
                                   "receive count of tile {} overflows", destination.tile);
    }
  }
  // A tile whose only receive is one destination of a multicast keeps base 0: the multicast
  // plan writes its address into the receiver row instead.
  for (const PendingTransfer& transfer : pending) {
    if (transfer.destinations.size() != 1)
      continue;
    const TransferDestination& destination = transfer.destinations.front();
    if (configuration.receive_counts[destination.tile] == 1)
      configuration.incoming_bases[destination.tile] = destination.address;
  }
  return configuration;
}

} // namespace tavix_codegen::exchange
