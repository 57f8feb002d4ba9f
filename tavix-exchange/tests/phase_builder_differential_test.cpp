// The phase program builder against its plain form (whole-vector schedules copied on every
// change, every program encoded whole) on k720: long random runs of searches, timings,
// encodability tests, commits where the search answered and elsewhere (failing or not), copies,
// forks and finishes, applied alike to pairs of builders. Every answer, timing, error, program and
// event cycle count, and the schedules of the tiles a transfer touches, must agree.
#include "tavix_exchange/phase_builder.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "oracles/phase_builder.hpp"
#include "support.hpp"
#include "tavix_exchange/patch.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_exchange {
namespace {

using tavix_platform::CaseRng;
using testing::outcome;

// One drawn transfer, passed identically to both builders.
struct DifferentialTransfer {
  std::uint16_t source;
  std::vector<std::uint16_t> receivers;
  MulticastPlan plan;
  std::uint32_t words;
};

// A builder and its plain twin, changed alike.
struct Twin {
  PhaseProgramBuilder builder;
  reference::PhaseProgramBuilder plain;
  // Made by a fork (or copied from one): never finished.
  bool forked = false;
};

// Compares the rendered outcomes (success or error text), then the values on success; void results
// compare by outcome only.
template <typename T, typename U>
void expect_same(const std::expected<T, ExchangeError>& result,
                 const std::expected<U, ExchangeError>& expected) {
  ASSERT_EQ(outcome(result), outcome(expected));
  if constexpr (!std::is_void_v<T>) {
    if (expected) {
      ASSERT_EQ(*result, *expected);
    }
  }
}

class DifferentialRun {
public:
  DifferentialRun(std::uint64_t seed, std::vector<std::uint16_t> tiles)
      : rng_(seed), tiles_(std::move(tiles)) {
    // Starts with a single empty, unforked twin.
    twins_.push_back(Twin{PhaseProgramBuilder(K720_TILE_COUNT),
                          reference::PhaseProgramBuilder(K720_TILE_COUNT), false});
  }

  void step(std::size_t index) {
    SCOPED_TRACE(::testing::Message() << "step " << index);
    Twin& twin = twins_[rng_.range<std::size_t>(0, twins_.size())];
    // Copies 3% and forks 2% while fewer than six twins exist, otherwise those draws fall into
    // finishing; then 2% finish and the rest transfer.
    const std::uint32_t choice = rng_.range(0, 100);
    if (choice < 3 && twins_.size() < 6) {
      // A copy keeps the forked flag of its source.
      twins_.push_back(twin);
      return;
    }
    if (choice < 5 && twins_.size() < 6) {
      twins_.push_back(
          Twin{twin.builder.fork_schedule_state(), twin.plain.fork_schedule_state(), true});
      return;
    }
    if (choice < 7) {
      ASSERT_NO_FATAL_FAILURE(finish_copy(twin));
      return;
    }
    ASSERT_NO_FATAL_FAILURE(transfer_step(twin));
  }

  std::size_t commits() const { return commits_; }
  std::size_t finished() const { return finished_; }

private:
  DifferentialTransfer draw_transfer(const Twin& twin) {
    const Topology card = Topology::k720();
    auto [source, receivers] = testing::draw_endpoints(rng_, tiles_);
    const std::uint32_t words = testing::draw_words(rng_, 600);
    auto multicast = card.multicast(source, receivers, words, 0);
    EXPECT_EQ(outcome(multicast), "ok");
    MulticastPlan plan = std::move(*multicast);
    // Receive streams are read from the plain builder; the library's schedules are held equal to
    // them by `expect_same_builders`.
    const auto states = twin.plain.tile_states();
    for (std::size_t index = 0; index < receivers.size(); ++index) {
      const auto& stream = states[receivers[index]]->receive_stream;
      // Word index lies in [0x16000, 0x3FFFF − words], so the address is a multiple of 4 and the
      // message's last word stays within the 18-bit field; e.g. 600 words allow up to word
      // 0x3FDA7.
      std::uint32_t address = 4 * rng_.range_inclusive<std::uint32_t>(0x16000, 0x3FFFF - words);
      // Two times in three, when the stream's next address fits, the receive continues the open
      // stream.
      if (stream && stream->next_address && rng_.range(0, 3) != 0 &&
          *stream->next_address / 4 + words <= 0x3FFFF)
        address = *stream->next_address;
      EXPECT_EQ(outcome(patch_receiver_address(plan.receivers[index], address)), "ok");
    }
    EXPECT_EQ(outcome(patch_sender_address(
                  plan.sender, 4 * rng_.range_inclusive<std::uint32_t>(0x16000, 0x3FFFF - words))),
              "ok");
    // Now and then a receiver repeated or equal to the source, or a row missing.
    switch (rng_.range(0, 40)) {
    case 0:
      receivers.push_back(receivers.front());
      plan.receivers.push_back(plan.receivers.front());
      break;
    case 1:
      receivers.back() = source;
      break;
    case 2:
      plan.receivers.pop_back();
      break;
    default:
      break;
    }
    return DifferentialTransfer{source, std::move(receivers), std::move(plan), words};
  }

  void transfer_step(Twin& twin) {
    const DifferentialTransfer transfer = draw_transfer(twin);
    SCOPED_TRACE(::testing::Message()
                 << "transfer from tile " << transfer.source << " of " << transfer.words
                 << " words to " << transfer.receivers.size());
    // One request in three is 0; the rest reach up to 50 cycles past the current end.
    const std::uint32_t busy = twin.plain.event_cycles();
    const std::uint32_t requested = rng_.range(0, 3) == 0 ? 0 : rng_.range_inclusive(0u, busy + 50);
    const auto plain_offset = twin.plain.earliest_transfer_offset(
        transfer.source, transfer.receivers, transfer.plan, transfer.words, requested);
    ASSERT_NO_FATAL_FAILURE(
        expect_same(twin.builder.earliest_transfer_offset(transfer.source, transfer.receivers,
                                                          transfer.plan, transfer.words, requested),
                    plain_offset));

    // Three times in four the search's answer when it succeeded, otherwise an arbitrary offset
    // that may not encode.
    std::uint32_t offset = rng_.range_inclusive(0u, busy + 50);
    if (plain_offset && rng_.range(0, 4) != 0)
      offset = *plain_offset;
    ASSERT_NO_FATAL_FAILURE(
        expect_same(twin.builder.transfer_is_encodable_at(transfer.source, transfer.receivers,
                                                          transfer.plan, offset, transfer.words),
                    twin.plain.transfer_is_encodable_at(transfer.source, transfer.receivers,
                                                        transfer.plan, offset, transfer.words)));
    ASSERT_NO_FATAL_FAILURE(
        expect_same(twin.builder.transfer_timing_at(transfer.source, transfer.receivers,
                                                    transfer.plan, offset, transfer.words),
                    twin.plain.transfer_timing_at(transfer.source, transfer.receivers,
                                                  transfer.plan, offset, transfer.words)));
    // Commits away from the answer fail, or leave tiles that no longer encode.
    if (rng_.range(0, 3) == 0)
      return;
    const auto plain_commit = twin.plain.append_transfer_at(transfer.source, transfer.receivers,
                                                            transfer.plan, offset, transfer.words);
    ASSERT_NO_FATAL_FAILURE(
        expect_same(twin.builder.append_transfer_at(transfer.source, transfer.receivers,
                                                    transfer.plan, offset, transfer.words),
                    plain_commit));
    // Only successful commits count towards the coverage floor.
    if (plain_commit)
      ++commits_;
    ASSERT_NO_FATAL_FAILURE(expect_same_builders(twin, transfer));
  }

  void expect_same_builders(const Twin& twin, const DifferentialTransfer& transfer) {
    ASSERT_EQ(twin.builder.event_cycles(), twin.plain.event_cycles());
    ASSERT_EQ(twin.builder.active_tile_count(), twin.plain.active_tile_count());
    ASSERT_EQ(twin.builder.transfers(), twin.plain.transfers());
    std::vector<std::uint16_t> touched = transfer.receivers;
    touched.push_back(transfer.source);
    const auto& states = twin.builder.tile_states();
    const auto plain_states = twin.plain.tile_states();
    for (const std::uint16_t tile : touched) {
      // Tile numbers past the builder's schedules have no schedule to compare and are skipped.
      if (tile >= states.size())
        continue;
      SCOPED_TRACE(::testing::Message() << "tile " << tile);
      const reference::TileProgramSchedule& plain = *plain_states[tile];
      // Rebuilds the library's schedule type from the plain fields and compares by equality, then
      // compares encode outcomes.
      ASSERT_EQ(states[tile], TileProgramSchedule(plain.senders, plain.receive_events,
                                                  plain.event_cycles, plain.receive_stream));
      ASSERT_EQ(outcome(states[tile].encodes()), outcome(plain.finish()));
    }
  }

  // `finish` consumes its builder, so copies are finished and the twin stays usable.
  void finish_copy(const Twin& twin) {
    PhaseProgramBuilder builder = twin.builder;
    reference::PhaseProgramBuilder plain = twin.plain;
    // A forked plain builder may throw on replay; the library must throw the same, and otherwise
    // give the same programs. Forked finishes are not counted.
    if (twin.forked) {
      // A fork's schedules hold work its log cannot replay, unless nothing was committed before.
      bool plain_threw = false;
      std::expected<PhasePrograms, ExchangeError> plain_programs = PhasePrograms{};
      try {
        plain_programs = std::move(plain).finish();
      } catch (const tavix_platform::InvariantViolation&) {
        plain_threw = true;
      }
      if (plain_threw) {
        EXPECT_THROW((void)std::move(builder).finish(), tavix_platform::InvariantViolation);
        return;
      }
      ASSERT_NO_FATAL_FAILURE(expect_same(std::move(builder).finish(), plain_programs));
      return;
    }
    const auto plain_programs = std::move(plain).finish();
    ASSERT_NO_FATAL_FAILURE(expect_same(std::move(builder).finish(), plain_programs));
    ++finished_;
  }

  CaseRng rng_;
  std::vector<std::uint16_t> tiles_;
  std::vector<Twin> twins_;
  std::size_t commits_ = 0;
  std::size_t finished_ = 0;
};

TEST(PhaseProgramBuilderDifferential, AgreesWithThePlainBuilderOnRandomRuns) {
  constexpr std::size_t RUNS = 12;
  constexpr std::size_t STEPS = 400;
  CaseRng seeds(0x64696666); // "diff"
  std::size_t commits = 0;
  std::size_t finished = 0;
  for (std::size_t run = 0; run < RUNS; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    // Each run draws 3 to 12 distinct tiles and its own seed from the outer generator.
    const std::vector<std::uint16_t> tiles =
        testing::draw_distinct_tiles(seeds, seeds.range_inclusive<std::size_t>(3, 12));
    DifferentialRun differential(seeds.next_u64(), tiles);
    for (std::size_t step = 0; step < STEPS; ++step) {
      ASSERT_NO_FATAL_FAILURE(differential.step(step));
    }
    commits += differential.commits();
    finished += differential.finished();
  }
  // Coverage floors: more than a third of all steps commit, and unforked finishes average more
  // than two per run.
  EXPECT_GT(commits, RUNS * STEPS / 3);
  EXPECT_GT(finished, RUNS * 2);
}

} // namespace
} // namespace tavix_exchange
