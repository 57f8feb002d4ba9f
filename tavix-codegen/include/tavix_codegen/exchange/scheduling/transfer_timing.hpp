// Timing one transfer: which plan it takes, its addresses patched into the plan's rows, and the
// first offset at which the phase program builder can still encode every affected tile and
// no send and receive touching one memory element of a tile overlap in time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tavix_codegen/exchange/lowering_error.hpp"
#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_exchange {
class PhaseProgramBuilder;
struct Topology;
} // namespace tavix_exchange

namespace tavix_codegen::exchange {

// A timed use of a byte range of tile memory: cycles [start, end), bytes [address, address +
// 4 × words).
struct MemoryAccess {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t address = 0;
  std::uint32_t words = 0;
  bool operator==(const MemoryAccess&) const = default;
};
TAVIX_DESCRIBE(MemoryAccess, start, end, address, words)

// The timed sends and receives of one tile, each list in append order.
struct TileMemorySchedule {
  std::vector<MemoryAccess> sends;
  std::vector<MemoryAccess> receives;
  bool operator==(const TileMemorySchedule&) const = default;
};
TAVIX_DESCRIBE(TileMemorySchedule, sends, receives)

// One tile's memory schedule, shared between copies of a schedule: copying the handle shares
// it, and `writable` first replaces it by a private copy while another handle still holds it,
// so copies never see each other's later appends. Schedules are used on one thread.
class SharedTileMemorySchedule {
public:
  // Its own empty schedule.
  SharedTileMemorySchedule() : schedule_(std::make_shared<TileMemorySchedule>()) {}

  [[nodiscard]] const TileMemorySchedule& operator*() const { return *schedule_; }
  [[nodiscard]] const TileMemorySchedule* operator->() const { return schedule_.get(); }
  [[nodiscard]] TileMemorySchedule& writable();
  [[nodiscard]] bool shares_with(const SharedTileMemorySchedule& other) const {
    return schedule_ == other.schedule_;
  }

private:
  std::shared_ptr<TileMemorySchedule> schedule_;
};

inline void tavix_render(std::string& out, const SharedTileMemorySchedule& schedule) {
  tavix_platform::render_to(out, *schedule);
}

// A transfer handed to the timing step.
struct ScheduledTransfer {
  std::uint16_t source = 0;
  std::span<const TransferDestination> destinations;
  std::uint32_t source_address = 0;
  std::uint32_t words = 0;
  // The requested earliest offset.
  std::uint32_t schedule_offset = 0;
};

struct ScheduledTransferTiming {
  // The sender's payload start.
  std::uint32_t start = 0;
  // The latest payload end of the sender and every receiver.
  std::uint32_t end = 0;
  std::uint32_t sender_end = 0;
  // The sender's horizon: until here the send occupies the source memory.
  std::uint32_t sender_memory_end = 0;
  // One per destination, in destination order: payload start, payload end and horizon.
  std::vector<std::uint32_t> receiver_starts;
  std::vector<std::uint32_t> receiver_ends;
  std::vector<std::uint32_t> receiver_memory_ends;
  auto operator<=>(const ScheduledTransferTiming&) const = default;
};
TAVIX_DESCRIBE(ScheduledTransferTiming, start, end, sender_end, sender_memory_end, receiver_starts,
               receiver_ends, receiver_memory_ends)

// Plans, places and times one transfer. A single destination that receives nothing else in the
// phase at its incoming base takes the point-to-point plan, every other transfer the multicast
// plan. With commit the builder records the transfer; without, it is left as it was. The
// memory schedules are only read. incoming_bases and receive_counts hold one entry per tile.
[[nodiscard]] std::expected<ScheduledTransferTiming, ExchangeLoweringError>
schedule_transfer(const tavix_exchange::Topology& topology,
                  std::span<const SharedTileMemorySchedule> memory_accesses,
                  std::span<const std::uint32_t> incoming_bases,
                  std::span<const std::uint64_t> receive_counts, const ScheduledTransfer& transfer,
                  tavix_exchange::PhaseProgramBuilder& builder, bool commit);

// `schedule_transfer` with commit.
[[nodiscard]] std::expected<ScheduledTransferTiming, ExchangeLoweringError>
append_transfer(const tavix_exchange::Topology& topology,
                std::span<const SharedTileMemorySchedule> memory_accesses,
                std::span<const std::uint32_t> incoming_bases,
                std::span<const std::uint64_t> receive_counts, const ScheduledTransfer& transfer,
                tavix_exchange::PhaseProgramBuilder& builder);

// schedule_offset plus the delay that moves this timing's windows past every access that
// clashes with them: on the source tile a recorded receive whose window overlaps [payload_start,
// payload_end) in a memory element the source range touches; on a destination tile a recorded
// send whose window overlaps that receiver's interval in an element its range touches. Sends
// never clash with sends, nor receives with receives: availability and the encoder keep those
// apart. `Overflow` when the sum leaves u32.
[[nodiscard]] std::expected<std::uint32_t, ExchangeLoweringError> memory_safe_transfer_offset(
    std::span<const SharedTileMemorySchedule> memory_accesses, std::uint16_t source,
    std::span<const TransferDestination> destinations, std::uint32_t source_address,
    std::uint32_t words, std::uint32_t payload_start, std::uint32_t payload_end,
    std::span<const std::pair<std::uint32_t, std::uint32_t>> receiver_intervals,
    std::uint32_t schedule_offset);

} // namespace tavix_codegen::exchange
