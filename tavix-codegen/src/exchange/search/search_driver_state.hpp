// Private to the exchange unit: the state of one call of the search driver, which every order
// search's branch of the driver reads and updates, and the standard-error lines the switched-on
// searches write for a large phase.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <fmt/args.h>
#include <fmt/format.h>

#include "tavix_codegen/exchange/lowering_error.hpp"
#include "tavix_codegen/exchange/options.hpp"
#include "tavix_codegen/exchange/pending_transfer.hpp"
#include "tavix_codegen/exchange/scheduling/hazards.hpp"
#include "tavix_codegen/exchange/scheduling/materialized_schedule.hpp"
#include "tavix_codegen/exchange/search/search_driver.hpp"
#include "tavix_codegen/exchange/search/shifting_bottleneck.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_exchange {
struct Topology;
} // namespace tavix_exchange

namespace tavix_codegen::exchange {

// Only a phase of more than this many transfers writes search lines.
inline constexpr std::uint64_t SEARCH_LINE_TRANSFER_THRESHOLD = 1000;

// The line template filled in order with the values in their derived rendering (a plateau score
// "(h, c, s)", a list "[a, b]", a boolean true or false, signed numbers with their minus), ended
// by a line break.
template <typename... Values>
[[nodiscard]] std::string search_line(std::string_view line_template, const Values&... values) {
  fmt::dynamic_format_arg_store<fmt::format_context> arguments;
  (arguments.push_back(tavix_platform::render(values)), ...);
  std::string line = fmt::vformat(line_template, arguments);
  line += '\n';
  return line;
}

// One write per line, so another writer never splits a line.
void write_search_line(std::string_view line);

// The working state of one driver call. Searches materialize their proposals through it and
// offer them for acceptance; each search that keeps a search state starts it as a copy of the
// incumbent.
struct ScheduleSearch {
  const tavix_exchange::Topology& topology;
  std::span<const PendingTransfer> pending;
  std::span<const std::uint32_t> incoming_bases;
  std::span<const std::uint64_t> receive_counts;
  std::uint16_t tile_count = 0;
  // The phase's hazard edges, computed once for every schedule and proposal of the call.
  const HazardEdges& hazards;
  ExchangeScheduleSearchOptions options;
  MaterializedSchedule incumbent;
  std::string_view selected_kind = FULL_DUPLEX_STRATEGY;
  // The shifting-bottleneck program's time limit; only tests set another.
  double bottleneck_solve_seconds = BOTTLENECK_SOLVE_SECONDS;

  [[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError>
  materialize(std::span<const std::uint64_t> order) const;

  // The candidate replaces the incumbent, and its strategy becomes the selected one, only when
  // its horizon is strictly smaller. The first form takes the candidate over; the second copies
  // it, for a search that keeps the candidate as its own state.
  bool accept(MaterializedSchedule&& candidate, std::string_view strategy);
  bool accept(const MaterializedSchedule& candidate, std::string_view strategy);

  [[nodiscard]] bool writes_search_lines() const {
    return pending.size() > SEARCH_LINE_TRANSFER_THRESHOLD;
  }

  // Built and written only for a large phase: one whole line per evaluation.
  template <typename... Values>
  void report(std::string_view line_template, const Values&... values) const {
    if (writes_search_lines())
      write_search_line(search_line(line_template, values...));
  }
};

// The driver with another time limit for the shifting-bottleneck program, so that a test can
// compare the driver's answers where no limit has cut a solve short.
[[nodiscard]] std::expected<OptimizedSchedule, ExchangeLoweringError> optimize_pending_schedule(
    const tavix_exchange::Topology& topology, std::span<const PendingTransfer> pending,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receive_counts,
    std::uint16_t tile_count, ExchangeScheduleSearchOptions search_options,
    double bottleneck_solve_seconds);

// The branches of the optional order searches, each in a source of its own, in the order the
// driver runs them.
[[nodiscard]] std::expected<void, ExchangeLoweringError>
run_shifting_bottleneck_search(ScheduleSearch& search);
[[nodiscard]] std::expected<void, ExchangeLoweringError>
run_critical_window_search(ScheduleSearch& search);
[[nodiscard]] std::expected<void, ExchangeLoweringError>
run_exact_row_window_search(ScheduleSearch& search);
[[nodiscard]] std::expected<void, ExchangeLoweringError>
run_exact_endpoint_beam_search(ScheduleSearch& search);
[[nodiscard]] std::expected<void, ExchangeLoweringError>
run_compound_ejection_search(ScheduleSearch& search);
[[nodiscard]] std::expected<void, ExchangeLoweringError>
run_ejection_chain_search(ScheduleSearch& search);
[[nodiscard]] std::expected<void, ExchangeLoweringError>
run_population_search(ScheduleSearch& search);

} // namespace tavix_codegen::exchange
