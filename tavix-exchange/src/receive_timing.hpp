// Receiver-row timing kept off the heap, for the schedule's searches, which time a row at many
// offsets. A row has at most one control of each kind, so its controls fit a fixed array; the
// public row timing and receive window are the same computations on lists.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "inline_vector.hpp"
#include "tavix_exchange/error.hpp"
#include "tavix_exchange/timing.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_exchange::detail {

// The controls of one receiver row or window.
class RowControls {
public:
  [[nodiscard]] const ReceiveEvent* begin() const { return events_.data(); }
  [[nodiscard]] const ReceiveEvent* end() const { return events_.data() + count_; }
  [[nodiscard]] ReceiveEvent* begin() { return events_.data(); }
  [[nodiscard]] ReceiveEvent* end() { return events_.data() + count_; }
  [[nodiscard]] std::size_t size() const { return count_; }
  void push_back(const ReceiveEvent& event) {
    TAVIX_INVARIANT(count_ < events_.size(), "a fourth control in one row");
    events_[count_++] = event;
  }
  void reserve(std::size_t) {}

private:
  std::array<ReceiveEvent, 3> events_{};
  std::size_t count_ = 0;
};

// ReceiveRowTiming with its controls in place.
struct ReceiveRowBase {
  RowControls events;
  std::uint32_t neutral_cycles;
  std::uint32_t source_cycles;
  std::optional<std::uint32_t> pointer_cycles;
  std::uint32_t horizon_cycles;
  std::optional<std::uint32_t> pointer_address;
};

// ScheduledReceiverWindow with its controls in place.
struct ReceiveWindow {
  RowControls events;
  std::uint32_t source_start;
  std::uint32_t source_end;
  std::uint32_t payload_start;
  std::uint32_t payload_end;
  std::uint32_t horizon;
  std::optional<std::uint32_t> pointer_address;
};

// As receive_row_timing.
[[nodiscard]] std::expected<ReceiveRowBase, ExchangeError>
receive_row_base(const PlanRow& row, std::uint32_t schedule_offset);
// As scheduled_receive_window.
[[nodiscard]] std::expected<ReceiveWindow, ExchangeError>
receive_window(const ReceiveRowBase& base, std::uint32_t schedule_offset,
               std::uint32_t received_words, const std::optional<ReceiveStream>& previous);

[[nodiscard]] ScheduledReceiverWindow scheduled_window(const ReceiveWindow& window);

// Receiver rows parsed at offset 0 on first use, so that an operation that times them at many
// offsets parses each once; a row that does not parse keeps its error.
class ParsedReceiverRows {
public:
  explicit ParsedReceiverRows(std::span<const PlanRow> rows) : rows_(rows) {
    parsed_.resize(rows.size());
  }

  [[nodiscard]] const std::expected<ReceiveRowBase, ExchangeError>& at(std::size_t index) {
    auto& parsed = parsed_[index];
    if (!parsed)
      parsed.emplace(receive_row_base(rows_[index], 0));
    return *parsed;
  }

private:
  std::span<const PlanRow> rows_;
  InlineVector<std::optional<std::expected<ReceiveRowBase, ExchangeError>>, 8> parsed_;
};

} // namespace tavix_exchange::detail
