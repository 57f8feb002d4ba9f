// Fixtures of the exchange tests: pending transfers written in one line, random phases of a few
// tiles whose ranges are small enough to overlap often, and the watch that tells a result no
// solve time limit can have shaped.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavix_codegen/exchange/lowering_error.hpp"
#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_exchange/topology.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::exchange::testing {

// A solve time limit that no solve of a test reaches, however loaded the machine: answers
// compared or pinned under it cannot depend on where a limit fell.
inline constexpr double UNREACHED_SOLVE_SECONDS = 3600.0;

// The card every exchange test schedules on, built once.
inline const tavix_exchange::Topology& card() {
  static const tavix_exchange::Topology topology = tavix_exchange::Topology::k720();
  return topology;
}

inline std::string shown(const ExchangeLoweringError& error) {
  return tavix_platform::render(error);
}

// A chunk from `source` to the destinations; source shard and offset as a rebuilt phase has
// them unless given.
inline PendingTransfer transfer(std::uint16_t source, std::uint32_t source_address,
                                std::initializer_list<TransferDestination> destinations,
                                std::uint32_t words, std::uint32_t shard = 0,
                                std::uint32_t source_offset = 0) {
  return PendingTransfer{.source = source,
                         .source_shard = low::LowShardId::from_index(shard),
                         .source_offset = source_offset,
                         .destinations = destinations,
                         .source_address = source_address,
                         .words = words};
}

// Transfers of 1 to `max_words` words at word-aligned addresses below `address_span` bytes
// plus `base`, so that ranges on one tile overlap often; up to three distinct destinations.
inline std::vector<PendingTransfer> random_phase(tavix_platform::CaseRng& rng,
                                                 std::uint16_t tile_count, std::uint64_t count,
                                                 std::uint32_t base, std::uint32_t address_span,
                                                 std::uint32_t max_words) {
  std::vector<PendingTransfer> phase;
  for (std::uint64_t index = 0; index < count; ++index) {
    const auto source = rng.range<std::uint16_t>(0, tile_count);
    const auto receivers = rng.range_inclusive<std::uint16_t>(
        1, static_cast<std::uint16_t>(std::min<int>(tile_count - 1, 3)));
    std::set<std::uint16_t> tiles;
    while (tiles.size() < receivers) {
      const auto tile = rng.range<std::uint16_t>(0, tile_count);
      if (tile != source)
        tiles.insert(tile);
    }
    const auto words = rng.range_inclusive<std::uint32_t>(1, max_words);
    auto address = [&] { return base + 4 * rng.range<std::uint32_t>(0, address_span / 4); };
    PendingTransfer pending{.source = source,
                            .source_shard = low::LowShardId::from_index(source),
                            .source_offset = 0,
                            .destinations = {},
                            .source_address = address(),
                            .words = words};
    for (const std::uint16_t tile : tiles)
      pending.destinations.push_back(TransferDestination{.tile = tile, .address = address()});
    phase.push_back(std::move(pending));
  }
  return phase;
}

// A solve stopped by its wall-clock limit returns what it had found by then, which depends on
// machine load. Every solve measures its own wall time within the call that runs it, so a call
// that returns within three quarters of the smallest limit of its solves had none stopped; the
// margin covers the solvers reading other clocks than this one.
class SolveLimitWatch {
public:
  explicit SolveLimitWatch(double smallest_limit_seconds)
      : smallest_limit_seconds_(smallest_limit_seconds), start_(std::chrono::steady_clock::now()) {}

  // Whether everything since the start ended before any of those limits could be reached.
  [[nodiscard]] bool limit_free() const {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    return elapsed.count() < smallest_limit_seconds_ * 3 / 4;
  }

private:
  double smallest_limit_seconds_;
  std::chrono::steady_clock::time_point start_;
};

inline constexpr const char* NO_LIMIT_FREE_RUN = "every run came near the solve time limit";

// The result of the first of `attempts` runs of `call` that is limit free; none when a loaded
// machine stretched every run.
template <typename Call>
std::optional<std::invoke_result_t<Call&>> limit_free_run(double smallest_limit_seconds,
                                                          Call&& call, int attempts = 3) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const SolveLimitWatch watch(smallest_limit_seconds);
    auto result = call();
    if (watch.limit_free())
      return result;
  }
  return std::nullopt;
}

} // namespace tavix_codegen::exchange::testing
