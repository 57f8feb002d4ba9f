// The k720 numbering, route displacement and mux delay, and the point-to-point and multicast
// plans whose rows the phase program builder places in time.
#include "tavix_exchange/topology.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "tavix_exchange/instruction.hpp"
#include "tavix_exchange/instruction_format.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/log.hpp"

namespace tavix_exchange {

namespace {

constexpr std::string_view LOG_TARGET = "tavix_exchange";

// Receive cycles and multicast start cycles must fit the XPIC count.
constexpr std::int64_t MAXIMUM_CONTROL_CYCLE = word_format::xpic_delay::COUNT.maximum();
constexpr std::uint32_t MAXIMUM_POINTER_DELAY_COUNT = word_format::pic_delay::COUNT.maximum();
// The XPIC operand names the sending tile.
constexpr std::uint32_t SOURCE_OPERAND_LIMIT = word_format::xpic_delay::OPERAND.maximum() + 1;
// The receive pointer placeholder of a multicast row, patched with the destination address.
constexpr std::uint32_t MULTICAST_POINTER_OPERAND = 0x14000;
// The source control of a point-to-point receiver; its operand is filled in by finalize.
constexpr std::uint32_t POINT_SOURCE_CONTROL_COUNT = 112;
// A point-to-point receiver template's word 0: the word that lacks the sending tile.
constexpr std::uint32_t POINT_PATCH_INDEX = 1;

// Appends words to a row that starts with the synchronisation word.
class RowWriter {
public:
  explicit RowWriter(PlanRow& row) : row_(row) {}
  void append(std::uint32_t word) {
    TAVIX_INVARIANT(next_ < row_.size(), "plan row longer than {} words", row_.size());
    row_[next_++] = word;
  }

private:
  PlanRow& row_;
  std::size_t next_ = 0;
};

// Twice the receiver's row: later rows wait longer before their pointer takes effect.
std::uint32_t receiver_phase(std::uint32_t receiver_physical) {
  return 2 * (receiver_physical >> 6);
}

// The count field of a receiver row's pointer delay; the three tail layouts differ in it.
std::uint32_t pointer_delay_count(std::uint32_t count, std::uint32_t phase) {
  if (count <= 51)
    return 51 - count + phase;
  if (count == 52)
    return phase + 50;
  return phase + 51;
}

// The neutral control, the receive pointer and the closing delay of a receiver row.
void append_payload_tail(RowWriter& row, std::uint32_t count, std::uint32_t phase,
                         std::uint32_t pointer_operand) {
  const std::uint32_t pointer = delay_pic(pointer_delay_count(count, phase), 0, pointer_operand);
  if (count <= 51) {
    row.append(delay_xpic(count - 1, 0, NEUTRAL_CONTROL_OPERAND));
    row.append(pointer);
    row.append(delay(count + 4));
    return;
  }
  row.append(pointer);
  row.append(delay_xpic(count == 52 ? 0 : count - 53, 0, NEUTRAL_CONTROL_OPERAND));
  row.append(delay(56));
}

// A sender row: an optional leading delay, the SEND of up to 64 words, a SEND-with-offset for
// the rest, and a trailing delay when the row would otherwise end within 4 cycles.
[[nodiscard]] std::expected<PlanRow, ExchangeError>
sender_row(std::int64_t sender_delay, std::uint32_t count, std::uint32_t send_direction) {
  PlanRow row{};
  RowWriter writer(row);
  writer.append(SYNC_SUPERVISOR_INSTRUCTION);
  if (sender_delay >= 0)
    writer.append(delay(static_cast<std::uint32_t>(sender_delay)));
  const std::uint32_t first_words = std::min(count, 64u);
  writer.append(TAVIX_TRY(encode_send(first_words - 1, send_direction, 0)));
  if (count > 64)
    writer.append(send_off(count - 65, send_direction, 0));
  const std::int64_t trailing = 4 - sender_delay - static_cast<std::int64_t>(count);
  if (trailing >= 0)
    writer.append(delay(static_cast<std::uint32_t>(trailing)));
  writer.append(RETURN_INSTRUCTION);
  return row;
}

// A receiver whose pointer delay would not fit its 7-bit field (physical 2496 and above).
[[nodiscard]] std::expected<void, ExchangeError>
check_pointer_delay(std::uint32_t receiver_physical, std::uint32_t count) {
  if (pointer_delay_count(count, receiver_phase(receiver_physical)) > MAXIMUM_POINTER_DELAY_COUNT)
    return schedule_failure("receiver pointer delay");
  return {};
}

} // namespace

[[nodiscard]] std::expected<Topology, ExchangeError>
Topology::create(std::vector<std::uint16_t> logical_to_physical) {
  if (logical_to_physical.empty())
    return std::unexpected(exchange_error::ReceiverSet{});
  std::vector<bool> seen(std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1, false);
  for (const std::uint16_t physical_tile : logical_to_physical) {
    if (seen[physical_tile])
      return std::unexpected(exchange_error::ReceiverSet{});
    seen[physical_tile] = true;
  }
  return Topology{std::move(logical_to_physical)};
}

Topology Topology::k720() {
  Topology topology;
  topology.logical_to_physical.reserve(K720_TILE_COUNT);
  for (std::uint16_t logical = 0; logical < K720_TILE_COUNT; ++logical)
    topology.logical_to_physical.push_back(k720_logical_to_physical(logical));
  return topology;
}

[[nodiscard]] std::expected<std::uint16_t, ExchangeError>
Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical.size())
    return std::unexpected(exchange_error::Tile{logical});
  return logical_to_physical[logical];
}

std::uint16_t k720_logical_to_physical(std::uint16_t logical) {
  const std::uint32_t pair = logical >> 1;
  const std::uint32_t lane = logical & 1u;
  const std::uint32_t block = pair / 23;
  std::uint32_t row = pair % 23;
  // Odd blocks run back up the card.
  if (block % 2 == 1)
    row = 22 - row;
  const std::uint32_t column = (block >> 1) * 4 + (block & 1u);
  return static_cast<std::uint16_t>(row * 64 + column + 2 * lane);
}

std::int32_t route_displacement(std::uint32_t source_physical, std::uint32_t destination_physical) {
  const auto source_raw = static_cast<std::int32_t>((source_physical >> 2) & 15u);
  const auto destination_raw = static_cast<std::int32_t>((destination_physical >> 2) & 15u);
  // The upper half of a row counts its column groups from the far end.
  const std::int32_t source_column = source_raw <= 7 ? source_raw : source_raw ^ 15;
  const std::int32_t destination_column =
      destination_raw <= 7 ? destination_raw : destination_raw ^ 15;
  const std::int32_t source_mux =
      source_column + ((source_raw >> 3) ^ static_cast<std::int32_t>(source_physical & 1u));
  const std::int32_t base = (destination_column - source_mux) * 6;
  const auto destination_lane = static_cast<std::int32_t>(destination_physical & 3u);
  const std::int32_t destination_half = destination_raw >> 3;
  if (destination_lane > 1)
    return base +
           (destination_half == static_cast<std::int32_t>(destination_physical & 1u) ? 2 : 4);
  return base + (destination_half == destination_lane ? 1 : 5);
}

std::uint32_t direction(std::uint32_t source_physical, std::uint32_t destination_physical) {
  return route_displacement(source_physical, destination_physical) <= 0 ? 2 : 1;
}

std::int32_t time_to_mux(std::uint32_t source_physical, std::uint32_t destination_physical) {
  const std::uint32_t s = source_physical;
  const std::uint32_t d = destination_physical;
  const auto source_raw = static_cast<std::int32_t>((s >> 2) & 15u);
  const auto destination_raw = static_cast<std::int32_t>((d >> 2) & 15u);
  const auto source_low = static_cast<std::int32_t>((s >> 2) & 7u);
  const std::int32_t displacement = route_displacement(s, d);
  const std::int32_t source_edge = source_raw > 7 ? (source_raw * 4) ^ 0x3C : source_raw * 4;
  const std::int32_t destination_edge =
      destination_raw > 7 ? (destination_raw * 4) ^ 0x3C : destination_raw * 4;
  const auto local = static_cast<std::int32_t>(((s >> 2) & 8u) | ((s >> 3) & 3u));
  const std::int32_t crossing =
      local - destination_raw + static_cast<std::int32_t>(((s >> 3) & 3u) ^ 3u);
  const bool same_region = ((s >> 5) & 1u) == ((d >> 5) & 1u);
  const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
  const std::int32_t group_delta =
      static_cast<std::int32_t>((s >> 6) & 31u) - static_cast<std::int32_t>((d >> 6) & 31u);
  return crossing + source_edge + turn - destination_edge + 2 * group_delta +
         std::abs(displacement) - 34;
}

[[nodiscard]] std::expected<void, ExchangeError> validate_count(std::uint32_t count) {
  if (count < 1 || count > MAXIMUM_TRANSFER_WORDS)
    return std::unexpected(exchange_error::Count{count});
  return {};
}

[[nodiscard]] std::expected<Plan, ExchangeError>
Topology::point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                         std::uint32_t count) const {
  TAVIX_TRY(validate_count(count));
  if (sender_logical == receiver_logical)
    return std::unexpected(exchange_error::DuplicateTile{});
  const std::uint32_t sender = TAVIX_TRY(physical(sender_logical));
  const std::uint32_t receiver = TAVIX_TRY(physical(receiver_logical));

  const std::uint32_t send_direction = direction(sender, receiver);
  const std::int32_t mux = time_to_mux(sender, receiver);
  const std::uint32_t phase = receiver_phase(receiver);
  const std::int64_t sender_delay = 111 - std::int64_t{mux};
  if (sender_delay < -1 || sender_delay > word_format::plain_delay::COUNT.maximum())
    return schedule_failure("sender delay");
  TAVIX_TRY(check_pointer_delay(receiver, count));

  Plan plan{};
  plan.sender = TAVIX_TRY(sender_row(sender_delay, count, send_direction));
  RowWriter receiver_row(plan.receiver);
  receiver_row.append(POINT_PATCH_INDEX);
  receiver_row.append(SYNC_SUPERVISOR_INSTRUCTION);
  receiver_row.append(delay_xpic(POINT_SOURCE_CONTROL_COUNT, 0, 0));
  append_payload_tail(receiver_row, count, phase, 0);
  receiver_row.append(RETURN_INSTRUCTION);

  TAVIX_LOG(Debug, LOG_TARGET, "assembled point-to-point exchange",
            tavix_platform::log::field("sender_logical", sender_logical),
            tavix_platform::log::field("receiver_logical", receiver_logical),
            tavix_platform::log::field("count", count));
  return plan;
}

[[nodiscard]] std::expected<MulticastPlan, ExchangeError>
Topology::multicast(std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
                    std::uint32_t count, std::uint32_t schedule_offset) const {
  TAVIX_TRY(validate_count(count));
  const std::uint32_t source = TAVIX_TRY(physical(sender_logical));

  if (receiver_logical.empty())
    return std::unexpected(exchange_error::ReceiverSet{});
  // Membership of the sender and of every earlier receiver; only tested, never iterated.
  std::vector<bool> taken(logical_to_physical.size(), false);
  taken[sender_logical] = true;
  std::vector<std::uint32_t> receivers;
  receivers.reserve(receiver_logical.size());
  for (const std::uint16_t logical : receiver_logical) {
    if (logical >= logical_to_physical.size() || taken[logical])
      return std::unexpected(exchange_error::ReceiverSet{});
    taken[logical] = true;
    receivers.push_back(logical_to_physical[logical]);
  }

  std::vector<std::int32_t> muxes;
  muxes.reserve(receivers.size());
  for (const std::uint32_t receiver : receivers)
    muxes.push_back(time_to_mux(source, receiver));
  const std::int32_t minimum_mux = *std::min_element(muxes.begin(), muxes.end());
  const std::int64_t natural_start = std::max<std::int64_t>(-std::int64_t{minimum_mux}, 0);
  // Computed in 64 bits, so a sum past u32 is also past the largest start cycle.
  const std::int64_t start_cycle = natural_start + std::int64_t{schedule_offset};
  if (start_cycle > MAXIMUM_CONTROL_CYCLE)
    return schedule_failure("multicast start cycle");

  const std::uint32_t send_direction = receivers.size() == 1 ? direction(source, receivers[0]) : 3;
  MulticastPlan plan{};
  plan.sender = TAVIX_TRY(sender_row(start_cycle - 1, count, send_direction));
  plan.receivers.reserve(receivers.size());
  for (std::size_t index = 0; index < receivers.size(); ++index) {
    const std::int64_t receive_cycle = start_cycle + muxes[index];
    if (receive_cycle < 0 || receive_cycle > MAXIMUM_CONTROL_CYCLE)
      return schedule_failure("multicast receive cycle");
    PlanRow row{};
    RowWriter writer(row);
    writer.append(SYNC_SUPERVISOR_INSTRUCTION);
    writer.append(delay_xpic(static_cast<std::uint32_t>(receive_cycle), 0, source));
    append_payload_tail(writer, count, receiver_phase(receivers[index]), MULTICAST_POINTER_OPERAND);
    writer.append(RETURN_INSTRUCTION);
    plan.receivers.push_back(row);
  }

  // Fields the row builders would otherwise mask silently into another tile or pointer delay.
  for (const std::uint32_t receiver : receivers)
    TAVIX_TRY(check_pointer_delay(receiver, count));
  if (source >= SOURCE_OPERAND_LIMIT)
    return schedule_failure("multicast source tile");

  TAVIX_LOG(Debug, LOG_TARGET, "assembled multicast exchange",
            tavix_platform::log::field("sender_logical", sender_logical),
            tavix_platform::log::field("receiver_logical", receiver_logical),
            tavix_platform::log::field("count", count),
            tavix_platform::log::field("schedule_offset", schedule_offset));
  return plan;
}

[[nodiscard]] std::expected<PlanRow, ExchangeError>
finalize_point_receiver(const PlanRow& receiver_template, std::uint16_t source_physical) {
  const std::uint32_t patch_index = receiver_template[0];
  if (patch_index >= 8 || source_physical >= SOURCE_OPERAND_LIMIT)
    return schedule_failure("point receiver patch index");
  PlanRow executable{};
  std::copy(receiver_template.begin() + 1, receiver_template.end(), executable.begin());
  executable[patch_index] =
      word_format::xpic_delay::OPERAND.set(executable[patch_index], source_physical);
  return executable;
}

} // namespace tavix_exchange
