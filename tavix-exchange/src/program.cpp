// Encoding of a tile's scheduled sender rows and receive controls into its exchange program.
// Every helper appends to the encoding state; a failure drops the whole partial program.
#include "tavix_exchange/program.hpp"

#include <algorithm>

#include "tavix_exchange/instruction.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_exchange {

namespace {

using tavix_platform::saturating_sub;

// The largest advance of one plain delay word.
constexpr std::uint32_t MAXIMUM_DELAY_CYCLES = word_format::plain_delay::COUNT.maximum() + 1;
// The most words a SEND, SENDPIC or SENDPICP carries.
constexpr std::uint32_t MAXIMUM_CONTROL_SEND_WORDS = word_format::send::COUNT.maximum() + 1;
// Lets one constant bound the count of SEND, SENDPIC and SENDPICP alike.
static_assert(word_format::send_control::COUNT.maximum() + 1 == MAXIMUM_CONTROL_SEND_WORDS &&
              word_format::send_control_pair::COUNT.maximum() + 1 == MAXIMUM_CONTROL_SEND_WORDS);
// The most words a SEND-with-offset carries.
constexpr std::uint32_t MAXIMUM_OFFSET_SEND_WORDS =
    1u << (word_format::send_off::COUNT_LOW.width + word_format::send_off::COUNT_HIGH.width);

// One past the run of events that share the cycles of `events[begin]`.
std::size_t group_end(std::span<const ReceiveEvent> events, std::size_t begin) {
  // Expects `begin < events.size()` and events sorted by cycles, so equal cycles sit next to each
  // other; the result is always past `begin`. Example: cycles {5, 5, 7} with begin 0 gives 2.
  std::size_t end = begin + 1;
  while (end < events.size() && events[end].cycles == events[begin].cycles)
    ++end;
  return end;
}

// Parity 0 means the next word lands at an even index, 1 at an odd one.
bool has_parity(const ProgramEncodingState& state, std::uint32_t word_parity) {
  return state.words.size() % 2 == word_parity;
}

bool is_pointer(const ReceiveEvent& event) {
  return event.kind == ReceiveEventKind::Pointer;
}

} // namespace

// Splits the gap from the current cycle to `target_cycles` into delay words of at most
// MAXIMUM_DELAY_CYCLES each, storing one less than the chunk in each word. A zero gap adds no
// words. Example: a gap of 2 × MAXIMUM_DELAY_CYCLES + 3 gives three words covering
// MAXIMUM_DELAY_CYCLES, MAXIMUM_DELAY_CYCLES and 3 cycles.
[[nodiscard]] std::expected<void, ExchangeError> append_plain_delay(ProgramEncodingState& state,
                                                                    std::uint32_t target_cycles) {
  if (target_cycles < state.event_cycles)
    return schedule_failure("plan delay order");
  std::uint32_t remaining = target_cycles - state.event_cycles;
  while (remaining > 0) {
    const std::uint32_t chunk = std::min(remaining, MAXIMUM_DELAY_CYCLES);
    state.words.push_back(delay(chunk - 1));
    state.event_cycles += chunk;
    remaining -= chunk;
  }
  return {};
}

// Like append_plain_delay, but afterwards the word count must have `word_parity`. The next
// SENDPICP pair needs this. A zero gap cannot add words, so it succeeds only if the parity already
// holds.
[[nodiscard]] std::expected<void, ExchangeError>
append_plain_delay_aligned(ProgramEncodingState& state, std::uint32_t target_cycles,
                           std::uint32_t word_parity) {
  if (target_cycles < state.event_cycles)
    return schedule_failure("plan delay order");
  const std::uint32_t distance = target_cycles - state.event_cycles;
  if (distance == 0) {
    if (has_parity(state, word_parity))
      return {};
    return schedule_failure("SENDPICP instruction alignment");
  }
  // Fewest words that can cover the distance. Adding one more word flips the parity of the end
  // index.
  std::uint32_t delay_words = tavix_platform::div_ceil(distance, MAXIMUM_DELAY_CYCLES);
  if ((state.words.size() + delay_words) % 2 != word_parity)
    delay_words += 1;
  // Every delay word takes at least one cycle.
  if (distance < delay_words)
    return schedule_failure("SENDPICP instruction alignment");
  std::uint32_t remaining = distance;
  // Each chunk leaves at least one cycle for every later word, which keeps `remaining >=
  // still_to_come`, so no chunk is zero. Example: distance 5 needing two words gives chunks 4 then
  // 1.
  for (std::uint32_t still_to_come = delay_words; still_to_come >= 1; --still_to_come) {
    const std::uint32_t chunk =
        std::min(saturating_sub(remaining, still_to_come - 1), MAXIMUM_DELAY_CYCLES);
    state.words.push_back(delay(chunk - 1));
    state.event_cycles += chunk;
    remaining -= chunk;
  }
  // Holds because delay_words covers the distance and the loop keeps one cycle per later word.
  TAVIX_INVARIANT(remaining == 0 && has_parity(state, word_parity),
                  "aligned delay left {} cycles at word {}", remaining, state.words.size());
  return {};
}

// A group of same-cycle events becomes a SENDPICP pair; encode_send_control_pair rejects any size
// but two. A single event is written as its own timed instruction.
[[nodiscard]] std::expected<void, ExchangeError>
append_receive_group(ProgramEncodingState& state, std::span<const ReceiveEvent> group,
                     std::uint32_t next_start) {
  const std::uint32_t cycles = group.front().cycles;
  if (group.size() >= 2) {
    // A pointer with a source or neutral control: a SENDPICP pair that sends nothing and
    // whose controls take effect one cycle after it starts.
    if (cycles == 0)
      return schedule_failure("receive control at phase entry");
    // The pair must start one cycle before its controls take effect, at an even word index.
    TAVIX_TRY(append_plain_delay_aligned(state, cycles - 1, 0));
    if (next_start < state.event_cycles)
      return schedule_failure("receive control order");
    // The pair runs until `next_start`, capped at the count field's reach. Example: events at 10,
    // next_start 14, position 9 after alignment: count 5, ending at 14.
    const std::uint32_t count =
        std::min(next_start - state.event_cycles, MAXIMUM_CONTROL_SEND_WORDS);
    // Zero happens when the pair would have to end where it starts.
    if (count == 0)
      return schedule_failure("empty SENDPICP interval");
    const auto pair = TAVIX_TRY(encode_send_control_pair(count - 1, 0, 0, group));
    state.words.insert(state.words.end(), pair.begin(), pair.end());
    state.event_cycles += count;
    return {};
  }
  const ReceiveEvent& event = group.front();
  if (event.cycles < state.event_cycles)
    return schedule_failure("receive event order");
  const std::uint32_t advance = event.cycles - state.event_cycles;
  // A timed instruction must advance at least one cycle from the current position.
  if (advance == 0)
    return schedule_failure("receive control issue interval");
  // Empty for instructions that carry no advance field.
  const std::optional<std::uint32_t> maximum = maximum_timed_instruction_advance(event.instruction);
  if (!maximum)
    return schedule_failure("receive timed event");
  // Plain delays first bring the position to `event.cycles - maximum`, so the instruction carries
  // exactly its largest advance. Example: maximum 7, position 0, event at 20: delay to 13, then
  // advance 7.
  if (advance > *maximum)
    TAVIX_TRY(append_plain_delay(state, event.cycles - *maximum));
  std::uint32_t word = event.instruction;
  TAVIX_TRY(set_instruction_advance(word, event.cycles - state.event_cycles));
  state.words.push_back(word);
  state.event_cycles = event.cycles;
  return {};
}

// Walks the events one same-cycle group at a time, then pads with delays up to `target_cycles`.
[[nodiscard]] std::expected<void, ExchangeError>
append_receive_events(ProgramEncodingState& state, std::span<const ReceiveEvent> events,
                      std::uint32_t target_cycles) {
  for (std::size_t begin = 0; begin < events.size();) {
    const std::size_t end = group_end(events, begin);
    // A pair's window ends where the next group's pair would start, one cycle before that group.
    // The last group's window runs to the target. Single-event groups ignore this value.
    const std::uint32_t next_start =
        end < events.size() ? saturating_sub(events[end].cycles, 1u) : target_cycles;
    TAVIX_TRY(append_receive_group(state, events.subspan(begin, end - begin), next_start));
    begin = end;
  }
  return append_plain_delay(state, target_cycles);
}

// Scans the row up to RETURN. It takes the single SEND as the message head and sums the advances
// of payload sends into the word count. A second SEND, no SEND, a SEND without a direction or an
// overflowing sum fails.
[[nodiscard]] std::expected<SenderPayload, ExchangeError> sender_payload(const PlanRow& sender) {
  std::optional<std::uint32_t> initial;
  std::uint32_t words = 0;
  for (const std::uint32_t word : sender) {
    if (word == RETURN_INSTRUCTION)
      break;
    if (is_send(word)) {
      if (initial)
        return schedule_failure("multiple initial sends");
      initial = word;
    }
    if (!is_payload_send(word))
      continue;
    const auto sum = tavix_platform::checked_add(words, instruction_advance(word));
    if (!sum)
      return schedule_failure("sender payload overflow");
    words = *sum;
  }
  if (!initial)
    return schedule_failure("sender payload");
  if (send_direction(*initial) == 0)
    return schedule_failure("sender send without direction");
  return SenderPayload{*initial, words};
}

// Sets the SEND's count field to `words - 1`; `words` must be between 1 and the control send
// maximum.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> resize_send(std::uint32_t send_word,
                                                                      std::uint32_t words) {
  if (!is_send(send_word) || words < 1 || words > MAXIMUM_CONTROL_SEND_WORDS)
    return schedule_failure("initial send size");
  return word_format::send::COUNT.set(send_word, words - 1);
}

// Builds a SENDPIC word. A pointer event's selector is 2 plus its select field and its operand is
// the pointer. Any other event keeps its own select and operand fields.
[[nodiscard]] std::expected<std::uint32_t, ExchangeError>
encode_send_control(std::uint32_t count_minus_one, const ReceiveEvent& event) {
  using namespace word_format;
  if (!send_control::COUNT.holds(count_minus_one))
    return schedule_failure("SENDPIC count");
  std::uint32_t selector = 0;
  std::uint32_t operand = 0;
  if (is_pointer(event)) {
    selector = 2 + pic_delay::SELECT.of(event.instruction);
    operand = pic_delay::POINTER.of(event.instruction);
  } else {
    selector = xpic_delay::SELECT.of(event.instruction);
    operand = xpic_delay::OPERAND.of(event.instruction);
  }
  return send_control::PATTERN.value | send_control::COUNT.place(count_minus_one) |
         send_control::SELECTOR.place(selector) | send_control::OPERAND.place(operand);
}

// Needs exactly one pointer event and one other event at the same cycle. Two pointers or two
// non-pointers fail the `find_if` or `find_if_not` check.
[[nodiscard]] std::expected<std::array<std::uint32_t, 2>, ExchangeError>
encode_send_control_pair(std::uint32_t count_minus_one, std::uint32_t source_word_address,
                         std::uint32_t send_control, std::span<const ReceiveEvent> events) {
  using namespace word_format::send_control_pair;
  if (!COUNT.holds(count_minus_one) || !SOURCE_WORD.holds(source_word_address) ||
      !SEND_CONTROL.holds(send_control) || events.size() != 2)
    return schedule_failure("SENDPICP operand");
  const auto pointer = std::ranges::find_if(events, is_pointer);
  if (pointer == events.end())
    return schedule_failure("SENDPICP pointer");
  const auto source = std::ranges::find_if_not(events, is_pointer);
  if (source == events.end())
    return schedule_failure("SENDPICP source");
  if (pointer->cycles != source->cycles)
    return schedule_failure("SENDPICP event time");
  // The pointer's select bit goes into the first word, its pointer into the second.
  const std::uint32_t first =
      PATTERN.value |
      POINTER_SELECT.place(word_format::pic_delay::SELECT.of(pointer->instruction)) |
      COUNT.place(count_minus_one) | SOURCE_WORD.place(source_word_address) |
      SEND_CONTROL.place(send_control);
  const std::uint32_t second =
      XPIC_CONTROL.place(word_format::xpic_delay::CONTROL.of(source->instruction)) |
      word_format::send_control_pair::POINTER.place(
          word_format::pic_delay::POINTER.of(pointer->instruction));
  return std::array<std::uint32_t, 2>{first, second};
}

// Sends `count` payload words, each taking one cycle, and can require the word count to end at
// `word_parity`. The first send of an unstarted message is its own resized SEND; later words use
// offset sends.
[[nodiscard]] std::expected<void, ExchangeError>
emit_sender_words(ProgramEncodingState& state, OutgoingMessage& message, std::uint32_t count,
                  std::optional<std::uint32_t> word_parity) {
  if (message.remaining < count)
    return schedule_failure("sender payload overflow");
  // With nothing to send, only the state checks remain.
  if (count == 0) {
    // A control cannot ride on a send before the message's own SEND has gone out.
    if (!message.started)
      return schedule_failure("unencodable initial send control");
    if (word_parity && !has_parity(state, *word_parity))
      return schedule_failure("SENDPICP instruction alignment");
    return {};
  }
  std::vector<std::uint32_t> chunks;
  std::uint32_t left = count;
  // A resized SEND reaches MAXIMUM_CONTROL_SEND_WORDS words; offset sends reach
  // MAXIMUM_OFFSET_SEND_WORDS.
  chunks.push_back(
      std::min(left, message.started ? MAXIMUM_OFFSET_SEND_WORDS : MAXIMUM_CONTROL_SEND_WORDS));
  left -= chunks.back();
  while (left > 0) {
    chunks.push_back(std::min(left, MAXIMUM_OFFSET_SEND_WORDS));
    left -= chunks.back();
  }
  // Example: count 5 on a started message gives chunks [5]. With 2 words already written and
  // parity 0 the total would be odd, so the chunks become [1, 4]. If every chunk is a single word,
  // nothing can be split.
  if (word_parity && (state.words.size() + chunks.size()) % 2 != *word_parity) {
    // One more word restores the parity: split off a single word from the last long chunk.
    const auto split =
        std::find_if(chunks.rbegin(), chunks.rend(), [](std::uint32_t chunk) { return chunk > 1; });
    if (split == chunks.rend())
      return schedule_failure("SENDPICP instruction alignment");
    const auto position = std::prev(split.base());
    *position -= 1;
    chunks.insert(position, 1u);
  }
  for (const std::uint32_t chunk : chunks) {
    if (!message.started) {
      state.words.push_back(TAVIX_TRY(resize_send(message.initial_send, chunk)));
      message.started = true;
    } else {
      state.words.push_back(send_off(chunk - 1, message.direction, 0));
    }
    state.event_cycles += chunk;
    message.remaining -= chunk;
    message.sent += chunk;
  }
  if (word_parity && !has_parity(state, *word_parity))
    return schedule_failure("SENDPICP instruction alignment");
  return {};
}

// Delays to the sender's start, then handles each control group. Plain sends run up to one cycle
// before the control, and the next send carries the control. Whatever payload is left is sent so
// that it ends at `end_cycles`.
[[nodiscard]] std::expected<void, ExchangeError>
append_sender_message(ProgramEncodingState& state, const ScheduledSenderRow& sender,
                      std::span<const ReceiveEvent> controls) {
  TAVIX_TRY(append_plain_delay(state, sender.start_cycles));
  const SenderPayload payload = TAVIX_TRY(sender_payload(sender.row));
  OutgoingMessage message{payload.initial_send, send_direction(payload.initial_send), payload.words,
                          0, false};
  // A pair carrier's source is this base plus the words already sent, so it continues the message
  // where it left off.
  const std::uint32_t initial_source = word_format::send::BASE_WORD.of(payload.initial_send);

  for (std::size_t begin = 0; begin < controls.size();) {
    const std::size_t end = group_end(controls, begin);
    const std::size_t group_size = end - begin;
    const std::uint32_t cycles = controls[begin].cycles;
    // A control carried by a send takes effect one cycle after that send starts.
    if (cycles == 0)
      return schedule_failure("send control at phase entry");
    const std::uint32_t control_start = cycles - 1;
    if (control_start < state.event_cycles)
      return schedule_failure("send control order");
    const std::uint32_t distance = control_start - state.event_cycles;
    // At least one payload word must remain to carry the control.
    if (distance >= message.remaining)
      return schedule_failure("send control beyond payload");
    // Only a pair needs the even word index.
    const std::optional<std::uint32_t> parity =
        group_size >= 2 ? std::optional<std::uint32_t>(0) : std::nullopt;
    TAVIX_TRY(emit_sender_words(state, message, distance, parity));

    const bool last = end == controls.size();
    const std::uint32_t next_boundary =
        last ? sender.end_cycles : saturating_sub(controls[end].cycles, 1u);
    if (next_boundary < state.event_cycles)
      return schedule_failure("send control order");
    std::uint32_t available = next_boundary - state.event_cycles;
    // Leave one payload word to restore an even word index before the next pair.
    const std::size_t words_after = state.words.size() + (group_size >= 2 ? 2 : 1);
    // The carrier's words may leave an odd index right before a pair. In that case one payload
    // word is held back so a single-word send can restore even parity.
    if (!last && group_end(controls, end) - end == 2 && words_after % 2 == 1 && available > 1)
      available -= 1;
    // The carrier sends up to the next group's start, as far as its count field and the remaining
    // payload allow.
    const std::uint32_t chunk =
        std::min({available, MAXIMUM_CONTROL_SEND_WORDS, message.remaining});
    if (chunk == 0)
      return schedule_failure("empty receive-control continuation");
    if (group_size >= 2) {
      const auto source = tavix_platform::checked_add(initial_source, message.sent);
      if (!source)
        return schedule_failure("SENDPICP source overflow");
      const auto pair = TAVIX_TRY(encode_send_control_pair(chunk - 1, *source, message.direction,
                                                           controls.subspan(begin, group_size)));
      state.words.insert(state.words.end(), pair.begin(), pair.end());
    } else {
      state.words.push_back(TAVIX_TRY(encode_send_control(chunk - 1, controls[begin])));
    }
    state.event_cycles += chunk;
    message.remaining -= chunk;
    message.sent += chunk;
    begin = end;
  }

  // The rest of the message must end exactly at the window's end.
  if (static_cast<std::uint64_t>(state.event_cycles) + message.remaining != sender.end_cycles)
    return schedule_failure("sender payload horizon");
  // Reached when no control group started the message.
  if (!message.started) {
    const std::uint32_t first = std::min(message.remaining, MAXIMUM_CONTROL_SEND_WORDS);
    state.words.push_back(TAVIX_TRY(resize_send(message.initial_send, first)));
    message.started = true;
    state.event_cycles += first;
    message.remaining -= first;
    message.sent += first;
  }
  while (message.remaining > 0) {
    const std::uint32_t chunk = std::min(message.remaining, MAXIMUM_OFFSET_SEND_WORDS);
    state.words.push_back(send_off(chunk - 1, message.direction, 0));
    state.event_cycles += chunk;
    message.remaining -= chunk;
    message.sent += chunk;
  }
  return {};
}

// Checks that the senders, ordered by start, do not overlap. Events before each sender become
// receive controls, and events up to its end ride on its sends. The rest follow before RETURN, and
// the result must take exactly `horizon_cycles`.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError>
build_scheduled_program(std::span<const ScheduledSenderRow> senders,
                        std::span<const ReceiveEvent> receive_events,
                        std::uint32_t horizon_cycles) {
  std::vector<const ScheduledSenderRow*> ordered;
  ordered.reserve(senders.size());
  for (const ScheduledSenderRow& sender : senders)
    ordered.push_back(&sender);
  // Stable, so senders with equal starts keep their input order.
  std::ranges::stable_sort(ordered, {}, &ScheduledSenderRow::start_cycles);
  for (std::size_t index = 0; index + 1 < ordered.size(); ++index) {
    // A payload may start exactly where the previous one ends.
    if (ordered[index]->end_cycles > ordered[index + 1]->start_cycles)
      return schedule_failure("overlapping outgoing messages");
  }

  // A tile schedule keeps its events sorted; only an unsorted list needs a sorted copy.
  std::span<const ReceiveEvent> events = receive_events;
  // Owns the sorted copy that `events` may point into, so it must live as long as `events` is
  // used.
  std::vector<ReceiveEvent> sorted_events;
  if (!std::ranges::is_sorted(events, {}, &ReceiveEvent::cycles)) {
    sorted_events.assign(events.begin(), events.end());
    std::ranges::stable_sort(sorted_events, {}, &ReceiveEvent::cycles);
    events = sorted_events;
  }
  TAVIX_TRY(validate_receive_events(events));

  ProgramEncodingState state;
  // Roughly one word per control and a few per message.
  state.words.reserve(events.size() + 4 * senders.size() + 4);
  const std::span<const ReceiveEvent> all_events = events;
  std::size_t next = 0;
  for (const ScheduledSenderRow* sender : ordered) {
    std::size_t before_end = next;
    // Events strictly before the sender's start are encoded as receive controls.
    while (before_end < events.size() && events[before_end].cycles < sender->start_cycles)
      ++before_end;
    TAVIX_TRY(append_receive_events(state, all_events.subspan(next, before_end - next),
                                    sender->start_cycles));
    std::size_t inside_end = before_end;
    // The sender's end is inclusive: an event at `end_cycles` is handed to the sender.
    while (inside_end < events.size() && events[inside_end].cycles <= sender->end_cycles)
      ++inside_end;
    TAVIX_TRY(append_sender_message(state, *sender,
                                    all_events.subspan(before_end, inside_end - before_end)));
    next = inside_end;
  }
  TAVIX_TRY(append_receive_events(state, all_events.subspan(next), horizon_cycles));
  state.words.push_back(RETURN_INSTRUCTION);

  // Recounts the finished words, so any drift between encoding and cycle counting trips the
  // invariant.
  const std::uint32_t total = TAVIX_TRY(plan_event_cycles(state.words));
  TAVIX_INVARIANT(total == horizon_cycles, "encoded program takes {} cycles, its horizon is {}",
                  total, horizon_cycles);
  return std::move(state.words);
}

} // namespace tavix_exchange
