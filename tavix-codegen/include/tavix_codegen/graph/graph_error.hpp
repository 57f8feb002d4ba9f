// The graph builder's error. It has no sentence of its own: it is shown in its derived
// rendering, e.g. `UnknownValue(ValueId(3))` or `InvalidShape("wrong input arity")`.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "tavix_codegen/graph/ids.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::graph {

namespace graph_error {
// An input or sequence name is empty.
struct EmptyName {
  bool operator==(const EmptyName&) const = default;
};
TAVIX_DESCRIBE(EmptyName)

// The first referenced value that is not defined in the scope (the graph or the body).
struct UnknownValue {
  ValueId value;
  bool operator==(const UnknownValue&) const = default;
};
TAVIX_DESCRIBE(UnknownValue, value)

struct UnknownSequence {
  ValueSequenceId sequence;
  bool operator==(const UnknownSequence&) const = default;
};
TAVIX_DESCRIBE(UnknownSequence, sequence)

// A repeat count of 0.
struct EmptyRepeat {
  bool operator==(const EmptyRepeat&) const = default;
};
TAVIX_DESCRIBE(EmptyRepeat)

struct ShortSequence {
  ValueSequenceId sequence;
  std::uint64_t available = 0;
  std::uint32_t required = 0;
  bool operator==(const ShortSequence&) const = default;
};
TAVIX_DESCRIBE(ShortSequence, sequence, available, required)

struct YieldArity {
  std::uint64_t expected = 0;
  std::uint64_t actual = 0;
  bool operator==(const YieldArity&) const = default;
};
TAVIX_DESCRIBE(YieldArity, expected, actual)

// A shape rule failed; the message is one of the fixed texts of the shape inference.
struct InvalidShape {
  std::string message;
  bool operator==(const InvalidShape&) const = default;
};
TAVIX_DESCRIBE(InvalidShape, message)

// `entry` is the first sequence position whose shape differs from the first value's.
struct SequenceShape {
  std::uint64_t entry = 0;
  bool operator==(const SequenceShape&) const = default;
};
TAVIX_DESCRIBE(SequenceShape, entry)

// `index` is the first yield whose shape differs from its carried value's.
struct YieldShape {
  std::uint64_t index = 0;
  bool operator==(const YieldShape&) const = default;
};
TAVIX_DESCRIBE(YieldShape, index)
} // namespace graph_error

using GraphError =
    std::variant<graph_error::EmptyName, graph_error::UnknownValue, graph_error::UnknownSequence,
                 graph_error::EmptyRepeat, graph_error::ShortSequence, graph_error::YieldArity,
                 graph_error::InvalidShape, graph_error::SequenceShape, graph_error::YieldShape>;

} // namespace tavix_codegen::graph
