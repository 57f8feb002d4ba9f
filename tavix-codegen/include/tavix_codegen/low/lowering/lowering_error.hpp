// The failure of the whole tile-lowering stage. Each variant carries the offending ids and
// counts; `to_string` writes its English sentence, the derived rendering its fields. Layout and
// storage errors convert implicitly into `Layout` and `Storage`, so fallible layout and storage
// calls propagate unchanged through TAVIX_TRY. The refusals of a plan also name the graph
// operation they refused, which the region loop fills in; their sentences do not show it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "tavix_codegen/graph/ids.hpp"
#include "tavix_codegen/mid/tiling.hpp"
#include "tavix_codegen/mid/value_id.hpp"
#include "tavix_codegen/storage/storage_error.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::low {

namespace low_lowering_error {
// The configuration's tile count is 0.
struct EmptyTileGroup {
  bool operator==(const EmptyTileGroup&) const = default;
};
TAVIX_DESCRIBE(EmptyTileGroup)

// A value's layout spans another tile count than the schedule.
struct TileCountMismatch {
  mid::MidValueId value;
  std::uint16_t declared = 0;
  std::uint16_t scheduled = 0;
  bool operator==(const TileCountMismatch&) const = default;
};
TAVIX_DESCRIBE(TileCountMismatch, value, declared, scheduled)

// A value without canonical shards, or without the shard a query asks for.
struct UnknownValue {
  mid::MidValueId value;
  bool operator==(const UnknownValue&) const = default;
};
TAVIX_DESCRIBE(UnknownValue, value)

struct ResultArity {
  bool operator==(const ResultArity&) const = default;
};
TAVIX_DESCRIBE(ResultArity)

struct MissingOperatorPlan {
  std::optional<graph::OperationId> operation;
  bool operator==(const MissingOperatorPlan&) const = default;
};
TAVIX_DESCRIBE(MissingOperatorPlan, operation)

// A plan that does not fit its values or block dimensions.
struct InvalidOperatorPlan {
  std::optional<graph::OperationId> operation;
  bool operator==(const InvalidOperatorPlan&) const = default;
};
TAVIX_DESCRIBE(InvalidOperatorPlan, operation)

struct MissingConversionPlan {
  std::optional<graph::OperationId> operation;
  bool operator==(const MissingConversionPlan&) const = default;
};
TAVIX_DESCRIBE(MissingConversionPlan, operation)

struct InvalidConversionPlan {
  std::optional<graph::OperationId> operation;
  bool operator==(const InvalidConversionPlan&) const = default;
};
TAVIX_DESCRIBE(InvalidConversionPlan, operation)

struct InvalidRepeat {
  bool operator==(const InvalidRepeat&) const = default;
};
TAVIX_DESCRIBE(InvalidRepeat)

// The carried value at `index` cannot share its body argument's storage.
struct RepeatRequiresInPlace {
  std::uint64_t index = 0;
  bool operator==(const RepeatRequiresInPlace&) const = default;
};
TAVIX_DESCRIBE(RepeatRequiresInPlace, index)

// The iterated input at `index` is not a run of equal contiguous blocks.
struct InvalidIteratedBlocks {
  std::uint64_t index = 0;
  bool operator==(const InvalidIteratedBlocks&) const = default;
};
TAVIX_DESCRIBE(InvalidIteratedBlocks, index)

// Every overflow of the stage's ids, tile numbers and byte totals.
struct IdOverflow {
  bool operator==(const IdOverflow&) const = default;
};
TAVIX_DESCRIBE(IdOverflow)

// Implicit from the wrapped error, so that the stage's error converts from it.
struct Layout {
  mid::LayoutError error;
  Layout(mid::LayoutError layout_error) : error(std::move(layout_error)) {}
  bool operator==(const Layout&) const = default;
};
TAVIX_DESCRIBE(Layout, error)

struct Storage {
  storage::StorageError error;
  Storage(storage::StorageError storage_error) : error(std::move(storage_error)) {}
  bool operator==(const Storage&) const = default;
};
TAVIX_DESCRIBE(Storage, error)
} // namespace low_lowering_error

// A `mid::LayoutError` or `storage::StorageError` converts implicitly into `Layout` or
// `Storage`.
using LowLoweringError =
    std::variant<low_lowering_error::EmptyTileGroup, low_lowering_error::TileCountMismatch,
                 low_lowering_error::UnknownValue, low_lowering_error::ResultArity,
                 low_lowering_error::MissingOperatorPlan, low_lowering_error::InvalidOperatorPlan,
                 low_lowering_error::MissingConversionPlan,
                 low_lowering_error::InvalidConversionPlan, low_lowering_error::InvalidRepeat,
                 low_lowering_error::RepeatRequiresInPlace,
                 low_lowering_error::InvalidIteratedBlocks, low_lowering_error::IdOverflow,
                 low_lowering_error::Layout, low_lowering_error::Storage>;

// E.g. "value MidValueId(3) declares 8 tiles, but the schedule capacity is 4".
[[nodiscard]] std::string to_string(const LowLoweringError& error);

} // namespace tavix_codegen::low
