// The tile schedule against its plain form (a schedule of whole vectors, encoded whole): long
// random runs of searches and appends of small hand-made rows, placed densely so that controls
// meet payload starts, fold into sends and pair up. Every answer, error, window, the contents and
// whether (and how) the schedule encodes must agree after every step.
#include "tavix_exchange/tile_schedule.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "oracles/phase_builder.hpp"
#include "support.hpp"
#include "tavix_exchange/instruction.hpp"
#include "tavix_platform/case_rng.hpp"

namespace tavix_exchange {
namespace {

using tavix_platform::CaseRng;
using testing::outcome;

// A message of 1 to 100 words, after a delay of up to 3 cycles.
PlanRow random_sender_row(CaseRng& rng) {
  const std::uint32_t words = rng.range_inclusive<std::uint32_t>(1, 100);
  PlanRow row{};
  std::size_t at = 0;
  row[at++] = SYNC_SUPERVISOR_INSTRUCTION;
  const std::uint32_t lead = rng.range_inclusive<std::uint32_t>(0, 3);
  if (lead > 0)
    row[at++] = delay(lead - 1);
  const std::uint32_t first = std::min(words, 64u);
  row[at++] = *encode_send(first - 1, rng.range_inclusive<std::uint32_t>(1, 3),
                           rng.range<std::uint32_t>(0, 0x1000));
  if (words > first)
    row[at++] = send_off(words - first - 1, 1, 0);
  row[at++] = RETURN_INSTRUCTION;
  return row;
}

// Source, teardown and (mostly) pointer controls in a random order and at short distances, then
// enough slack for the words. Pointer addresses come from a few, so that some carry over.
PlanRow random_receiver_row(CaseRng& rng, std::uint32_t words, std::uint32_t pointer_word) {
  PlanRow row{};
  std::size_t at = 0;
  row[at++] = SYNC_SUPERVISOR_INSTRUCTION;
  // Now and then far apart, so that one receive's controls straddle payload windows.
  const std::uint32_t spread = rng.range(0, 4) == 0 ? 60 : 6;
  const std::uint32_t source = delay_xpic(rng.range_inclusive<std::uint32_t>(0, spread), 0,
                                          rng.range_inclusive<std::uint32_t>(1, 40));
  const std::uint32_t neutral =
      delay_xpic(rng.range_inclusive<std::uint32_t>(0, 3), 0, NEUTRAL_CONTROL_OPERAND);
  const std::uint32_t pointer = delay_pic(rng.range_inclusive<std::uint32_t>(0, spread),
                                          rng.range_inclusive<std::uint32_t>(0, 1), pointer_word);
  std::vector<std::uint32_t> controls = {source, neutral};
  if (rng.range(0, 8) != 0)
    controls.push_back(pointer);
  for (std::size_t index = controls.size() - 1; index > 0; --index)
    std::swap(controls[index], controls[rng.range<std::size_t>(0, index + 1)]);
  for (const std::uint32_t control : controls)
    row[at++] = control;
  row[at++] = delay(words + 20);
  row[at++] = RETURN_INSTRUCTION;
  return row;
}

class ScheduleRun {
public:
  explicit ScheduleRun(std::uint64_t seed) : rng_(seed) {}

  void step(std::size_t index) {
    SCOPED_TRACE(::testing::Message() << "step " << index);
    const std::uint32_t busy = plain_.event_cycles;
    const std::uint32_t requested = rng_.range_inclusive<std::uint32_t>(0, busy + 30);
    if (rng_.fair_bool()) {
      const PlanRow row = random_sender_row(rng_);
      const auto plain_offset = plain_.earliest_sender_offset(row, requested);
      ASSERT_EQ(outcome(schedule_.earliest_sender_offset(row, requested)), outcome(plain_offset));
      ASSERT_EQ(schedule_.earliest_sender_offset(row, requested), plain_offset);
      // Mostly where the search answered, sometimes anywhere near.
      std::uint32_t offset = rng_.range_inclusive<std::uint32_t>(0, busy + 30);
      if (plain_offset && rng_.range(0, 3) != 0)
        offset = *plain_offset;
      const auto plain_append = plain_.append_sender_at(row, offset);
      ASSERT_EQ(outcome(schedule_.append_sender_at(row, offset)), outcome(plain_append));
    } else {
      const std::uint32_t words = rng_.range_inclusive<std::uint32_t>(1, 70);
      std::uint32_t pointer_word = 0x14000 + rng_.range<std::uint32_t>(0, 4) * 0x100;
      if (plain_.receive_stream && plain_.receive_stream->next_address && rng_.fair_bool())
        pointer_word = *plain_.receive_stream->next_address / 4;
      const PlanRow row = random_receiver_row(rng_, words, pointer_word);
      const auto plain_offset = plain_.earliest_receiver_offset(row, words, requested);
      ASSERT_EQ(schedule_.earliest_receiver_offset(row, words, requested), plain_offset);
      std::uint32_t offset = rng_.range_inclusive<std::uint32_t>(0, busy + 30);
      if (plain_offset && rng_.range(0, 3) != 0)
        offset = *plain_offset;
      const auto plain_append = plain_.append_receiver_at(row, offset, words);
      ASSERT_EQ(schedule_.append_receiver_at(row, offset, words), plain_append);
    }
    ASSERT_NO_FATAL_FAILURE(expect_same_schedule());
  }

  void expect_same_schedule() {
    ASSERT_EQ(schedule_.senders(), plain_.senders);
    ASSERT_EQ(schedule_.receive_events(), plain_.receive_events);
    ASSERT_EQ(schedule_.event_cycles(), plain_.event_cycles);
    ASSERT_EQ(schedule_.receive_stream(), plain_.receive_stream);
    const auto program = plain_.finish();
    ASSERT_EQ(outcome(schedule_.encodes()), outcome(program));
    ASSERT_EQ(schedule_.finish(), program);
    if (program)
      ++encoding_;
  }

  std::size_t encoding() const { return encoding_; }

private:
  CaseRng rng_;
  TileProgramSchedule schedule_;
  reference::TileProgramSchedule plain_;
  std::size_t encoding_ = 0;
};

TEST(TileProgramScheduleDifferential, AgreesWithThePlainScheduleOnRandomRuns) {
  constexpr std::size_t RUNS = 40;
  constexpr std::size_t STEPS = 150;
  CaseRng seeds(0x7363686564); // "sched"
  std::size_t encoding = 0;
  for (std::size_t run = 0; run < RUNS; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    ScheduleRun schedule(seeds.next_u64());
    for (std::size_t step = 0; step < STEPS; ++step) {
      ASSERT_NO_FATAL_FAILURE(schedule.step(step));
    }
    encoding += schedule.encoding();
  }
  // Most states encode; the others exercise the failures.
  EXPECT_GT(encoding, RUNS * STEPS / 4);
}

} // namespace
} // namespace tavix_exchange
