// Fuzz target: the exchange stage on its own. A random phase problem on a few tiles goes through
// the standalone scheduler with search options from the input. A problem it accepts must turn
// back into the same problem through the snapshot conversions, its schedule must pass the
// validator and replay to the same result; a copy with one change the validator must notice is
// refused, and any other change is judged without a crash. The searches on the constraint solver
// and the integer program stop on wall-clock limits, so they stay off: an input's path must not
// depend on the machine's load.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "tavix_codegen/exchange/diagnostics/schedule_replay.hpp"
#include "tavix_codegen/exchange/options.hpp"
#include "tavix_codegen/exchange/physical_phase.hpp"
#include "tavix_codegen/exchange/snapshot.hpp"
#include "tavix_platform/render.hpp"

namespace {

using namespace tavix_codegen::exchange;
using tavix_fuzz::check;
using tavix_fuzz::FuzzInput;

// One draw in eight gives any 32-bit address, one in eight a 0x100-aligned address from 0x40000 to
// 0x40F00, and the other six a word-aligned address from 0x40000 to 0x7FFFC (0x40000 + 4 *
// 0xFFFF).
std::uint32_t address(FuzzInput& input) {
  switch (input.byte() % 8) {
  case 0:
    return input.integral<std::uint32_t>();
  case 1:
    return 0x40000 + 0x100 * input.range<std::uint32_t>(0, 15);
  default:
    return 0x40000 + 4 * input.range<std::uint32_t>(0, 0xFFFF);
  }
}

// Destination tiles always lie in [0, tiles - 1], and so do sources, except one in sixteen, which
// may be any 16-bit value. With zero tiles, tiles - 1 is -1 as an int and the cast wraps it to
// 65535, so any tile number can be drawn.
ExchangeScheduleProblem problem(FuzzInput& input, std::uint16_t tiles) {
  // Used only when the flag is set. It brings in zero, which the 1 to 256 range never gives, and
  // counts above 256.
  static constexpr std::uint32_t WORDS[] = {0, 1, 2, 8, 16, 50, 51, 52, 53, 64, 4148, 4149};
  ExchangeScheduleProblem result{.phase = input.range<std::uint32_t>(0, 9), .transfers = {}};
  result.transfers.resize(input.range<std::size_t>(1, 12));
  for (ExchangeScheduleTransfer& transfer : result.transfers) {
    transfer.source = input.byte() % 16 == 0
                          ? input.integral<std::uint16_t>()
                          : input.range<std::uint16_t>(0, static_cast<std::uint16_t>(tiles - 1));
    transfer.source_address = address(input);
    transfer.words = input.flag() ? input.pick(WORDS) : input.range<std::uint32_t>(1, 256);
    // One transfer in sixteen may get no destination; the others get 1 to 4.
    transfer.destinations.resize(input.range<std::size_t>(input.byte() % 16 == 0 ? 0 : 1, 4));
    for (ExchangeScheduleDestination& destination : transfer.destinations)
      destination = {.tile = input.range<std::uint16_t>(0, static_cast<std::uint16_t>(tiles - 1)),
                     .address = address(input)};
  }
  return result;
}

ExchangeScheduleSearchOptions search_options(FuzzInput& input) {
  // Bits 0 to 4 of this one byte switch the five remaining searches on or off independently.
  const std::uint8_t bits = input.byte();
  return ExchangeScheduleSearchOptions{
      .input_order = static_cast<ExchangeInputOrder>(input.range(0, 4)),
      .shifting_bottleneck = false,
      .critical_window = false,
      .exact_row_window = (bits & 1) != 0,
      .exact_endpoint_beam = (bits & 2) != 0,
      .ejection_chain = (bits & 4) != 0,
      .compound_ejection = (bits & 8) != 0,
      .population_search = (bits & 16) != 0,
  };
}

// A change the validator must refuse, or (when `must_refuse` is false) one it may accept.
struct Mutation {
  bool must_refuse = false;
  std::string name;
};

// The tile index is drawn from the program count before the case byte. Cases 0 to 3 demand a
// refusal; cases 4 to 8 leave the verdict open.
Mutation mutate(FuzzInput& input, PhysicalExchangePhase& phase) {
  const std::size_t tiles = phase.programs.size();
  const std::size_t tile = input.range<std::size_t>(0, tiles - 1);
  switch (input.byte() % 9) {
  case 0:
    // Adds 1 to 256 cycles, so the horizon always grows.
    phase.event_cycles += 1 + input.byte();
    return {true, "a longer phase horizon"};
  case 1:
    phase.id = tavix_codegen::low::ExchangePhaseId::from_index(phase.id.index() + 1);
    return {true, "another phase id"};
  case 2:
    phase.activities.pop_back();
    return {true, "an activity list short"};
  case 3: {
    // Only the first non-empty list loses an entry. If all lists are empty, the phase is unchanged
    // and no refusal is demanded.
    for (std::vector<ExchangeActivity>& activities : phase.activities) {
      if (activities.empty())
        continue;
      activities.erase(
          activities.begin() +
          input.range<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(activities.size() - 1)));
      return {true, "an activity dropped"};
    }
    return {false, "nothing"};
  }
  case 4: {
    std::vector<std::uint32_t>& program = phase.programs[tile];
    // XOR with one bit always changes the word, but the program may still be valid, so no verdict
    // is demanded.
    program[input.range<std::size_t>(0, program.size() - 1)] ^= 1u << input.range(0, 31);
    return {false, "a flipped program bit"};
  }
  case 5:
    phase.active[tile] = !phase.active[tile];
    return {false, "an activity flag flipped"};
  case 6:
    phase.incoming_bases[tile] = input.integral<std::uint32_t>();
    return {false, "another incoming base"};
  case 7: {
    for (std::vector<ExchangeActivity>& activities : phase.activities) {
      if (activities.empty())
        continue;
      ExchangeActivity& activity = activities[input.range<std::size_t>(0, activities.size() - 1)];
      const std::uint32_t shift = input.range<std::uint32_t>(1, 16);
      // All three cycle fields move by the same 1 to 16, so the activity keeps its length and only
      // its timing changes.
      activity.start_cycle += shift;
      activity.end_cycle += shift;
      activity.memory_end_cycle += shift;
      return {false, "an activity moved later"};
    }
    return {false, "nothing"};
  }
  default:
    phase.tile_event_cycles[tile] = input.integral<std::uint32_t>();
    return {false, "another tile horizon"};
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  // One input in 32 draws 0 to 1500 tiles, zero included, instead of the usual 1 to 12.
  const std::uint16_t tiles = input.byte() % 32 == 0 ? input.range<std::uint16_t>(0, 1500)
                                                     : input.range<std::uint16_t>(1, 12);
  const ExchangeScheduleProblem phase_problem = problem(input, tiles);
  const ExchangeScheduleSearchOptions options = search_options(input);

  // When the conversion accepts, converting back must rebuild an equal problem. A refusal is
  // judged only once the scheduler has answered.
  const auto pending = pending_from_problem(tiles, phase_problem);
  if (pending)
    check(schedule_problem(phase_problem.phase, *pending) == phase_problem,
          "the pending list does not give its problem back");
  const auto run = schedule_exchange_problem_with_options(tiles, phase_problem, options);
  if (!run) {
    static_cast<void>(tavix_platform::render(run.error()));
    return 0;
  }
  check(pending.has_value(), "a problem the snapshot checks refuse was scheduled");
  const auto valid = validate_exchange_schedule(tiles, phase_problem, run->phase);
  // The error is rendered only on failure, since valid.error() needs an error to be present.
  check(valid.has_value(), "the scheduled phase does not validate: {}",
        valid ? "" : tavix_platform::render(valid.error()));
  const auto again = schedule_exchange_problem_with_options(tiles, phase_problem, options);
  check(again.has_value() && *again == *run, "scheduling the problem again gives another result");

  // Each round mutates a fresh copy of the scheduled phase, so changes never stack; rounds stop
  // once the input is spent.
  for (std::size_t round = 0; round < 3 && !input.exhausted(); ++round) {
    PhysicalExchangePhase mutated = run->phase;
    const Mutation mutation = mutate(input, mutated);
    const auto verdict = validate_exchange_schedule(tiles, phase_problem, mutated);
    // A mutation can leave the phase equal, as when case 3 or 7 finds no activity or a new base
    // matches the old one. An equal phase must still validate.
    check(verdict.has_value() || !(mutated == run->phase),
          "the unchanged phase is refused after '{}'", mutation.name);
    check(!mutation.must_refuse || !verdict.has_value(), "the validator accepts {}", mutation.name);
  }
  return 0;
}
