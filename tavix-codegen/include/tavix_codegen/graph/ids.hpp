// Identifiers of graph values, operations and value sequences: dense u32 numbers drawn from
// the graph's counters, so they are unique across the graph and every repeat body.
#pragma once

#include <compare>
#include <cstdint>

#include "tavix_platform/describe.hpp"

namespace tavix_codegen::graph {

struct ValueId {
  std::uint32_t index = 0;
  auto operator<=>(const ValueId&) const = default;
};
TAVIX_DESCRIBE(ValueId, index)

// `index` is the plain number, not a position: repeat bodies draw operation ids too.
struct OperationId {
  std::uint32_t index = 0;
  auto operator<=>(const OperationId&) const = default;
};
TAVIX_DESCRIBE(OperationId, index)

// `index` is also the sequence's position in the graph's sequence list.
struct ValueSequenceId {
  std::uint32_t index = 0;
  bool operator==(const ValueSequenceId&) const = default;
};
TAVIX_DESCRIBE(ValueSequenceId, index)

} // namespace tavix_codegen::graph
