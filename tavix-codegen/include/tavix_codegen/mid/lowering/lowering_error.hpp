// The failure of the mid-level lowering. Each variant carries the offending graph ids and byte
// counts; `to_string` writes its English sentence, the derived rendering its fields.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "tavix_codegen/graph/ids.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::mid {

namespace lowering_error {
// The configuration's tile count is 0.
struct EmptyTileGroup {
  bool operator==(const EmptyTileGroup&) const = default;
};
TAVIX_DESCRIBE(EmptyTileGroup)

// A graph input has neither an explicit format nor an automatic precision.
struct MissingInputType {
  graph::ValueId value;
  bool operator==(const MissingInputType&) const = default;
};
TAVIX_DESCRIBE(MissingInputType, value)

struct MissingShape {
  graph::ValueId value;
  bool operator==(const MissingShape&) const = default;
};
TAVIX_DESCRIBE(MissingShape, value)

// No candidate yields a valid plan for the operation.
struct NoCandidate {
  graph::OperationId operation;
  bool operator==(const NoCandidate&) const = default;
};
TAVIX_DESCRIBE(NoCandidate, operation)

// Every plan of the operation failed the memory fit; the bytes describe the rejected plan with
// the smallest peak.
struct InsufficientMemory {
  graph::OperationId operation;
  std::uint64_t standard = 0;
  std::uint64_t standard_reservation = 0;
  std::uint64_t interleaved = 0;
  std::uint64_t total = 0;
  std::uint64_t standard_contiguous_overflow = 0;
  bool operator==(const InsufficientMemory&) const = default;
};
TAVIX_DESCRIBE(InsufficientMemory, operation, standard, standard_reservation, interleaved, total,
               standard_contiguous_overflow)

// A matrix product's right operand is not shared by every batch entry.
struct UnsupportedGemmBatching {
  graph::OperationId operation;
  bool operator==(const UnsupportedGemmBatching&) const = default;
};
TAVIX_DESCRIBE(UnsupportedGemmBatching, operation)

// A graph value the lowering needs has no mid-level value.
struct UnknownValue {
  graph::ValueId value;
  bool operator==(const UnknownValue&) const = default;
};
TAVIX_DESCRIBE(UnknownValue, value)
} // namespace lowering_error

using LoweringError =
    std::variant<lowering_error::EmptyTileGroup, lowering_error::MissingInputType,
                 lowering_error::MissingShape, lowering_error::NoCandidate,
                 lowering_error::InsufficientMemory, lowering_error::UnsupportedGemmBatching,
                 lowering_error::UnknownValue>;

// E.g. "graph has no stored shape for value ValueId(7)".
[[nodiscard]] std::string to_string(const LoweringError& error);

} // namespace tavix_codegen::mid
