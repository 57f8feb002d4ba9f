// Randomized soak of the phase program builder on k720: point-to-point and multicast transfers
// among a few tiles, receiver addresses chosen so that pointers carry over, each committed at
// the offset the builder answers. Every commit must succeed and every finished program must
// decode and validate; a fork must grow without changing its origin.
#include "tavix_exchange/phase_builder.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_exchange/diagnostic/decoder.hpp"
#include "tavix_exchange/patch.hpp"
#include "tavix_platform/case_rng.hpp"

namespace tavix_exchange {
namespace {

using tavix_platform::CaseRng;
using testing::outcome;

struct SoakTransfer {
  std::uint16_t source;
  std::vector<std::uint16_t> receivers;
  MulticastPlan plan;
  std::uint32_t words;
};

// Word counts around the receiver rows' three tail layouts, short sends and long ones.
std::uint32_t draw_aligned_address(CaseRng& rng, std::uint32_t words) {
  // Room for the whole message, so that every source word address fits its field.
  const std::uint32_t last_word = 0x3FFFF - words;
  return 4 * rng.range_inclusive<std::uint32_t>(0x16000, last_word);
}

class SoakPhase {
public:
  SoakPhase(std::uint64_t seed, std::vector<std::uint16_t> tiles)
      : rng_(seed), tiles_(std::move(tiles)) {}

  // A random transfer among the phase's tiles, its addresses patched in.
  SoakTransfer draw_transfer(const PhaseProgramBuilder& builder) {
    const Topology card = Topology::k720();
    auto [source, receivers] = testing::draw_endpoints(rng_, tiles_);
    const std::size_t fanout = receivers.size();
    const std::uint32_t words = testing::draw_words(rng_, MAXIMUM_TRANSFER_WORDS);

    MulticastPlan plan;
    if (fanout == 1 && rng_.range(0, 4) == 0) {
      // Point to point: the receiver stores at its incoming base address.
      const auto point = card.point_to_point(source, receivers[0], words);
      EXPECT_EQ(outcome(point), "ok");
      const auto completed = finalize_point_receiver(point->receiver, *card.physical(source));
      EXPECT_EQ(outcome(completed), "ok");
      plan = MulticastPlan{point->sender, {*completed}};
    } else {
      auto multicast = card.multicast(source, receivers, words, 0);
      EXPECT_EQ(outcome(multicast), "ok");
      plan = std::move(*multicast);
      for (std::size_t index = 0; index < receivers.size(); ++index) {
        const auto& stream = builder.tile_states()[receivers[index]].receive_stream();
        std::uint32_t address = draw_aligned_address(rng_, words);
        if (stream && stream->next_address && rng_.range(0, 3) != 0 &&
            *stream->next_address / 4 + words <= 0x3FFFF) {
          address = *stream->next_address;
          ++carried_pointers_;
        }
        EXPECT_EQ(outcome(patch_receiver_address(plan.receivers[index], address)), "ok");
      }
    }
    EXPECT_EQ(outcome(patch_sender_address(plan.sender, draw_aligned_address(rng_, words))), "ok");
    return SoakTransfer{source, std::move(receivers), std::move(plan), words};
  }

  // Asks for an offset from a random request and commits there; both must succeed.
  void commit(PhaseProgramBuilder& builder, const SoakTransfer& transfer, std::size_t step) {
    SCOPED_TRACE(::testing::Message() << "transfer " << step << " from tile " << transfer.source
                                      << " of " << transfer.words << " words");
    const std::uint32_t busy = *builder.tile_event_cycles(transfer.source);
    std::uint32_t requested = 0;
    switch (rng_.range(0, 3)) {
    case 0:
      requested = busy;
      break;
    case 1:
      requested = rng_.range_inclusive<std::uint32_t>(0, busy + 200);
      break;
    default:
      break;
    }
    const auto offset = builder.earliest_transfer_offset(transfer.source, transfer.receivers,
                                                         transfer.plan, transfer.words, requested);
    ASSERT_EQ(outcome(offset), "ok");
    ASSERT_GE(*offset, requested);
    const auto timing = builder.transfer_timing_at(transfer.source, transfer.receivers,
                                                   transfer.plan, *offset, transfer.words);
    ASSERT_EQ(outcome(timing), "ok");
    const auto committed = builder.append_transfer_at(transfer.source, transfer.receivers,
                                                      transfer.plan, *offset, transfer.words);
    ASSERT_EQ(outcome(committed), "ok");
    EXPECT_EQ(*committed, *timing);
  }

  std::size_t carried_pointers() const { return carried_pointers_; }

private:
  CaseRng rng_;
  std::vector<std::uint16_t> tiles_;
  std::size_t carried_pointers_ = 0;
};

void expect_valid_programs(PhaseProgramBuilder builder) {
  std::vector<std::uint32_t> tile_cycles;
  for (std::uint16_t tile = 0; tile < builder.tile_count(); ++tile)
    tile_cycles.push_back(*builder.tile_event_cycles(tile));
  const std::uint64_t active = builder.active_tile_count();
  const auto programs = std::move(builder).finish();
  ASSERT_EQ(outcome(programs), "ok");
  EXPECT_EQ(programs->tile_event_cycles, tile_cycles);
  EXPECT_EQ(static_cast<std::uint64_t>(std::ranges::count_if(
                programs->programs, [](const auto& program) { return program.has_value(); })),
            active);
  for (std::size_t tile = 0; tile < tile_cycles.size(); ++tile) {
    const auto& program = programs->programs[tile];
    if (!program)
      continue;
    SCOPED_TRACE(::testing::Message() << "tile " << tile);
    EXPECT_EQ(program->back(), RETURN_INSTRUCTION);
    EXPECT_EQ(std::ranges::count(*program, SYNC_SUPERVISOR_INSTRUCTION), 0);
    const auto decoded = diagnostic::diagnose_plan_program(*program, std::nullopt);
    ASSERT_EQ(outcome(decoded), "ok");
    EXPECT_EQ(decoded->event_cycles, tile_cycles[tile]);
  }
}

TEST(PhaseProgramBuilderSoak, RandomTransfersCommitWhereAnsweredAndFinishValid) {
  constexpr std::size_t PHASES = 24;
  constexpr std::size_t TRANSFERS = 120;
  CaseRng tiles_rng(0x736F616B); // "soak"
  std::size_t carried_pointers = 0;
  for (std::size_t phase = 0; phase < PHASES; ++phase) {
    SCOPED_TRACE(::testing::Message() << "phase " << phase);
    const std::vector<std::uint16_t> tiles =
        testing::draw_distinct_tiles(tiles_rng, tiles_rng.range_inclusive<std::size_t>(3, 16));
    SoakPhase soak(tiles_rng.next_u64(), tiles);
    PhaseProgramBuilder builder(K720_TILE_COUNT);
    for (std::size_t step = 0; step < TRANSFERS; ++step) {
      soak.commit(builder, soak.draw_transfer(builder), step);
      if (::testing::Test::HasFatalFailure())
        return;
      if (step != TRANSFERS / 2)
        continue;
      // The fork answers and times like its origin and grows without changing it.
      const auto origin_states = builder.tile_states();
      const auto origin_log = builder.transfers();
      const std::uint32_t origin_cycles = builder.event_cycles();
      PhaseProgramBuilder fork = builder.fork_schedule_state();
      for (std::size_t trial = 0; trial < 5; ++trial)
        soak.commit(fork, soak.draw_transfer(fork), step);
      EXPECT_EQ(builder.tile_states(), origin_states);
      EXPECT_EQ(builder.transfers(), origin_log);
      EXPECT_EQ(builder.event_cycles(), origin_cycles);
      EXPECT_GE(fork.event_cycles(), origin_cycles);
      EXPECT_EQ(fork.transfers().size(), 5u);
    }
    carried_pointers += soak.carried_pointers();
    expect_valid_programs(builder);
  }
  EXPECT_GT(carried_pointers, PHASES * TRANSFERS / 8);
}

} // namespace
} // namespace tavix_exchange
