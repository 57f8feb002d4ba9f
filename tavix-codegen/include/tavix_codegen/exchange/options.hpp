// The switches of the exchange stage and of its schedule search. The stage itself always
// schedules with the default search options; the standalone phase scheduler takes others.
#pragma once

#include <cstdint>

#include "tavix_platform/describe.hpp"

namespace tavix_codegen::exchange {

struct ExchangeLoweringOptions {
  // Log every phase's scheduler diagnostics.
  bool diagnostics = false;
  bool operator==(const ExchangeLoweringOptions&) const = default;
};
TAVIX_DESCRIBE(ExchangeLoweringOptions, diagnostics)

// The key by which the greedy list scheduler ranks transfers for its input-rank tie-break.
// Under `Original` every rank is 0.
enum class ExchangeInputOrder : std::uint8_t {
  Original = 0,
  SourceAddress = 1,
  DestinationAddress = 2,
  RotatedDestination = 3,
  Reverse = 4,
};
TAVIX_DESCRIBE_ENUM(ExchangeInputOrder, Original, SourceAddress, DestinationAddress,
                    RotatedDestination, Reverse)

// Which optional order searches the search driver runs.
struct ExchangeScheduleSearchOptions {
  ExchangeInputOrder input_order = ExchangeInputOrder::Original;
  bool shifting_bottleneck = false;
  bool critical_window = false;
  bool exact_row_window = false;
  bool exact_endpoint_beam = false;
  bool ejection_chain = false;
  bool compound_ejection = false;
  bool population_search = false;
  bool operator==(const ExchangeScheduleSearchOptions&) const = default;
};
TAVIX_DESCRIBE(ExchangeScheduleSearchOptions, input_order, shifting_bottleneck, critical_window,
               exact_row_window, exact_endpoint_beam, ejection_chain, compound_ejection,
               population_search)

} // namespace tavix_codegen::exchange
