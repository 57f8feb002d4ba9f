// Fuzz target: the exchange encoding library. The first byte picks one of two runs.
// Raw words: any exchange row, from raw values and from the word builders, goes through the
// decoder, the sender-address scan and the address normalisation; a decoded row accounts for
// every word. Requests: the phase program builder takes a stream of transfers on the k720 card
// among a few tiles, each at an offset it answered (or refused, which must change nothing); every
// finished program must decode and validate against its tile's schedule, and a corrupted copy
// must be refused or accepted without a crash.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz_input.hpp"
#include "tavix_exchange/constants.hpp"
#include "tavix_exchange/diagnostic/decoder.hpp"
#include "tavix_exchange/diagnostic/validator.hpp"
#include "tavix_exchange/instruction.hpp"
#include "tavix_exchange/patch.hpp"
#include "tavix_exchange/phase_builder.hpp"
#include "tavix_exchange/topology.hpp"
#include "tavix_platform/render.hpp"

namespace {

using namespace tavix_exchange;
using tavix_fuzz::check;
using tavix_fuzz::FuzzInput;

// The low three bits of the first byte pick a source for the word: six values go through the named
// builders or fixed constants, while 6 and 7 both take four raw bytes, so words that no builder
// makes also reach the decoder.
std::uint32_t exchange_word(FuzzInput& input) {
  switch (input.byte() % 8) {
  case 0:
    return delay(input.integral<std::uint16_t>());
  case 1:
    return delay_pic(input.byte(), input.byte(), input.integral<std::uint32_t>());
  case 2:
    return delay_xpic(input.byte(), input.byte(), input.integral<std::uint16_t>());
  case 3:
    return send_off(input.byte(), input.range(0, 3), input.integral<std::uint32_t>());
  case 4: {
    const auto send = encode_send(input.integral<std::uint16_t>(), input.range(0, 3),
                                  input.integral<std::uint32_t>());
    // A refused send still yields a word, so each call adds exactly one word and the row keeps the
    // length `decode_raw_words` chose.
    return send ? *send : RETURN_INSTRUCTION;
  }
  case 5:
    return input.flag() ? RETURN_INSTRUCTION : SYNC_SUPERVISOR_INSTRUCTION;
  default:
    return input.integral<std::uint32_t>();
  }
}

// The row holds 0 to 48 words. When it decodes, its instructions must tile it with no gap or
// overlap: each starts where the last one's width ended, and the widths add up to the row's
// length. For example, widths 1, 2 and 1 give offsets 0, 1 and 3, and `next_word` ends at 4 for a
// 4-word row.
void decode_raw_words(FuzzInput& input) {
  std::vector<std::uint32_t> words(input.range<std::size_t>(0, 48));
  for (std::uint32_t& word : words)
    word = exchange_word(input);
  // The base is drawn only when the flag byte is odd, so rows with a base and rows without one are
  // both reached.
  const std::optional<std::uint32_t> base =
      input.flag() ? std::optional(input.integral<std::uint32_t>()) : std::nullopt;

  const auto decoded = diagnostic::diagnose_plan_program(words, base);
  if (decoded) {
    std::uint32_t next_word = 0;
    for (const diagnostic::DecodedPlanInstruction& instruction : decoded->instructions) {
      check(instruction.word_offset == next_word, "instruction at word {} where {} was next",
            instruction.word_offset, next_word);
      check(instruction.start_cycle <= instruction.end_cycle, "instruction at word {} ends first",
            instruction.word_offset);
      const auto operation = diagnostic::decode_operation(words, instruction.word_offset);
      check(operation.has_value(), "word {} decodes in the row but not alone",
            instruction.word_offset);
      // `check` throws when `operation` is empty, so it holds a value here.
      next_word += operation->width;
    }
    check(next_word == words.size(), "decoded {} of {} words", next_word, words.size());
  }
  // Each offset is also decoded alone, including offsets inside a multi-word instruction. The
  // results are discarded; only a crash would count.
  for (std::size_t index = 0; index < words.size(); ++index)
    static_cast<void>(diagnostic::decode_operation(words, index));
  static_cast<void>(sender_address_instruction_groups(words));
  check(normalized_exchange_address_words(words).size() == words.size(),
        "normalisation changed the row's length");
}

// One transfer: a source tile, distinct receiver tiles other than the source, the plan the card's
// topology gave for them, and the length in words.
struct Request {
  std::uint16_t source = 0;
  std::vector<std::uint16_t> receivers;
  MulticastPlan plan;
  std::uint32_t words = 0;
};

// A byte address for a message of `words` words: aligned and inside the field most of the time.
std::uint32_t message_address(FuzzInput& input, std::uint32_t words) {
  // One time in eight the address is any 32-bit value, so unaligned addresses and addresses
  // outside the range below are tried too.
  if (input.byte() % 8 == 0)
    return input.integral<std::uint32_t>();
  // The `min` keeps `last_word` at 0x16000 or above, so the range below is never empty. For 1000
  // (0x3E8) words, `last_word` is 0x3FC17. A length above 0x29FFF, or 0, still gives a valid
  // range.
  const std::uint32_t last_word = 0x3FFFF - std::min<std::uint32_t>(words, 0x3FFFF - 0x16000);
  return 4 * input.range<std::uint32_t>(0x16000, last_word);
}

// Returns nothing whenever the topology or an address patch refuses the drawn transfer, and
// `build_phase` then skips that step.
std::optional<Request> request(FuzzInput& input, const PhaseProgramBuilder& builder) {
  const Topology card = Topology::k720();
  const std::uint16_t tiles = builder.tile_count();
  Request request;
  request.source = input.range<std::uint16_t>(0, static_cast<std::uint16_t>(tiles - 1));
  // `build_phase` makes at least 2 tiles, so `tiles - 1` is at least 1 and this range is never
  // empty.
  const std::size_t fanout = input.range<std::size_t>(1, std::min<std::size_t>(8, tiles - 1));
  // Candidates step forward from the source with a skip of 0 to 3. The loop runs at most `tiles`
  // times, so it can end with fewer receivers than `fanout`.
  for (std::uint16_t tile = 0; tile < tiles && request.receivers.size() < fanout; ++tile) {
    const auto candidate =
        static_cast<std::uint16_t>((request.source + 1 + input.byte() % 4 + tile) % tiles);
    if (candidate != request.source &&
        std::ranges::find(request.receivers, candidate) == request.receivers.end())
      request.receivers.push_back(candidate);
  }
  // Every candidate can land on the source or repeat. With two tiles and source 0, for example, an
  // odd skip on the first pass gives tile 0.
  if (request.receivers.empty())
    return std::nullopt;
  // Includes 0, which `range(1, MAXIMUM_TRANSFER_WORDS)` never yields.
  static constexpr std::uint32_t WORDS[] = {1, 2, 3, 50, 51, 52, 53, 54, 64, 1000, 4148, 4149, 0};
  request.words =
      input.flag() ? input.pick(WORDS) : input.range<std::uint32_t>(1, MAXIMUM_TRANSFER_WORDS);

  if (request.receivers.size() == 1 && input.byte() % 4 == 0) {
    const auto point = card.point_to_point(request.source, request.receivers[0], request.words);
    if (!point)
      return std::nullopt;
    const auto completed = finalize_point_receiver(point->receiver, *card.physical(request.source));
    if (!completed)
      return std::nullopt;
    // Both branches leave a `MulticastPlan` in `request.plan`, so the builder sees one type
    // whichever path was taken.
    request.plan = MulticastPlan{point->sender, {*completed}};
  } else {
    auto multicast = card.multicast(request.source, request.receivers, request.words,
                                    input.integral<std::uint16_t>() % 512);
    if (!multicast)
      return std::nullopt;
    request.plan = std::move(*multicast);
    for (std::size_t index = 0; index < request.receivers.size(); ++index) {
      const auto& stream = builder.tile_states()[request.receivers[index]].receive_stream();
      std::uint32_t address = message_address(input, request.words);
      // When the receiver's stream has a `next_address` and the flag byte is odd, that address
      // replaces the random one.
      if (stream && stream->next_address && input.flag())
        address = *stream->next_address;
      if (!patch_receiver_address(request.plan.receivers[index], address))
        return std::nullopt;
    }
  }
  if (!patch_sender_address(request.plan.sender, message_address(input, request.words)))
    return std::nullopt;
  return request;
}

// Runs up to 24 transfers through one builder. For each, it checks that the answered offset is not
// before the request, is encodable, and that timing and commit agree. It then finishes and
// validates every tile's program against the schedule it was built from.
void build_phase(FuzzInput& input) {
  PhaseProgramBuilder builder(input.range<std::uint16_t>(2, 12));
  // Once the bytes run out every draw is zero, so further steps would only repeat one request.
  for (std::size_t step = 0; step < 24 && !input.exhausted(); ++step) {
    const std::optional<Request> transfer = request(input, builder);
    if (!transfer)
      continue;
    const auto busy = builder.tile_event_cycles(transfer->source);
    check(busy.has_value(), "no event cycles for source tile {}", transfer->source);
    // The request is either up to 300 cycles past the source's event cycles, or 0 to 64, which may
    // fall before them.
    const std::uint32_t requested = input.flag() ? *busy + input.range<std::uint32_t>(0, 300)
                                                 : input.range<std::uint32_t>(0, 64);
    const auto offset = builder.earliest_transfer_offset(
        transfer->source, transfer->receivers, transfer->plan, transfer->words, requested);
    if (!offset) {
      // A refusal is rendered only to exercise the error text.
      static_cast<void>(tavix_platform::render(offset.error()));
      continue;
    }
    check(*offset >= requested, "offset {} answered for a request at {}", *offset, requested);
    const auto encodable = builder.transfer_is_encodable_at(
        transfer->source, transfer->receivers, transfer->plan, *offset, transfer->words);
    check(encodable.has_value(), "the answered offset {} is not encodable: {}", *offset,
          encodable ? "" : tavix_platform::render(encodable.error()));
    const auto timing = builder.transfer_timing_at(transfer->source, transfer->receivers,
                                                   transfer->plan, *offset, transfer->words);
    // This copy lets a failed commit be checked for leaving every schedule unchanged.
    const auto before = builder.tile_states();
    const auto committed = builder.append_transfer_at(transfer->source, transfer->receivers,
                                                      transfer->plan, *offset, transfer->words);
    // `transfer_timing_at` and `append_transfer_at` must both succeed or both fail, and on success
    // must give equal values.
    check(committed.has_value() == timing.has_value(), "timing and commit disagree at {}", *offset);
    if (!committed) {
      check(builder.tile_states() == before, "a failed commit changed the schedules");
      continue;
    }
    check(*committed == *timing, "the commit's timing differs from the answer");
  }

  // The schedules are copied first because `finish` consumes the builder.
  const std::vector<TileProgramSchedule> schedules = builder.tile_states();
  const auto programs = std::move(builder).finish();
  check(programs.has_value(), "finishing failed: {}",
        programs ? "" : tavix_platform::render(programs.error()));
  for (std::size_t tile = 0; tile < programs->programs.size(); ++tile) {
    const auto& program = programs->programs[tile];
    if (!program)
      continue;
    const auto validated = diagnostic::validate_tile_program(schedules[tile], *program);
    check(validated.has_value(), "tile {}'s program does not validate: {}", tile,
          validated ? "" : tavix_platform::render(validated.error()));
    // The decoded program's event cycles must equal the cycles the builder scheduled for that
    // tile.
    check(validated->event_cycles == programs->tile_event_cycles[tile],
          "tile {} decodes to {} cycles, scheduled {}", tile, validated->event_cycles,
          programs->tile_event_cycles[tile]);
    if (program->empty() || !input.flag())
      continue;
    std::vector<std::uint32_t> corrupted = *program;
    // Either one bit is flipped, or the word is XORed with a drawn word that may be 0 and leave it
    // unchanged. Dropping the last word is a further option. Validation may accept or refuse the
    // result; only a crash fails.
    corrupted[input.range<std::size_t>(0, corrupted.size() - 1)] ^=
        input.flag() ? 1u << input.range(0, 31) : input.integral<std::uint32_t>();
    if (input.flag())
      corrupted.pop_back();
    static_cast<void>(diagnostic::validate_tile_program(schedules[tile], corrupted));
  }
}

} // namespace

// The first byte's parity picks the run. It returns 0 in every case, and broken properties surface
// as exceptions thrown by `check`.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  if (input.byte() % 2 == 0)
    decode_raw_words(input);
  else
    build_phase(input);
  return 0;
}
