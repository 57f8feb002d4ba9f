// Small helpers shared by the exchange library's tests: expected errors and their rendering.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tavix_exchange/error.hpp"
#include "tavix_exchange/topology.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_exchange::testing {

inline ExchangeError schedule(std::string_view text) {
  return exchange_error::Schedule{text};
}

inline std::string schedule_text(std::string_view text) {
  return tavix_platform::render(schedule(text));
}

inline constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// The error of a failed result rendered, or "ok" for a success, so a mismatch shows both sides.
template <typename T> std::string outcome(const std::expected<T, ExchangeError>& result) {
  if (result)
    return "ok";
  return tavix_platform::render(result.error());
}

// `count` distinct tiles of the k720 card: a few, so that transfers contend and streams chain.
inline std::vector<std::uint16_t> draw_distinct_tiles(tavix_platform::CaseRng& rng,
                                                      std::size_t count) {
  std::vector<std::uint16_t> tiles;
  while (tiles.size() < count) {
    const auto tile = rng.range<std::uint16_t>(0, K720_TILE_COUNT);
    if (std::ranges::find(tiles, tile) == tiles.end())
      tiles.push_back(tile);
  }
  return tiles;
}

// A random sender among `tiles` and, half the time one, otherwise one to eight distinct receivers.
struct RandomEndpoints {
  std::uint16_t source = 0;
  std::vector<std::uint16_t> receivers;
};

inline RandomEndpoints draw_endpoints(tavix_platform::CaseRng& rng,
                                      std::vector<std::uint16_t> tiles) {
  for (std::size_t index = tiles.size() - 1; index > 0; --index)
    std::swap(tiles[index], tiles[rng.range<std::size_t>(0, index + 1)]);
  const std::size_t fanout =
      rng.fair_bool()
          ? 1
          : rng.range_inclusive<std::size_t>(1, std::min<std::size_t>(8, tiles.size() - 1));
  return {.source = tiles[0],
          .receivers = std::vector<std::uint16_t>(
              tiles.begin() + 1, tiles.begin() + 1 + static_cast<std::ptrdiff_t>(fanout))};
}

// Message sizes around the word counts the encoders split at, up to `maximum` words.
inline std::uint32_t draw_words(tavix_platform::CaseRng& rng, std::uint32_t maximum) {
  switch (rng.range(0, 3)) {
  case 0:
    return rng.range_inclusive<std::uint32_t>(1, 64);
  case 1:
    return rng.range_inclusive<std::uint32_t>(50, 54);
  default:
    return rng.range_inclusive<std::uint32_t>(1, maximum);
  }
}

} // namespace tavix_exchange::testing
