// The sentences of the tile-lowering errors: value ids in their derived rendering, counts and
// indices in decimal, wrapped layout and storage errors in their own sentences.
#include "tavix_codegen/low/lowering/lowering_error.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "tavix_platform/render.hpp"

namespace tavix_codegen::low {

// A compile-time check that layout and storage errors convert into LowLoweringError, so they can
// be returned wherever the stage's error is expected.
static_assert(std::is_convertible_v<mid::LayoutError, LowLoweringError> &&
                  std::is_convertible_v<storage::StorageError, LowLoweringError>,
              "layout and storage errors must propagate into the stage's error");

namespace {
using namespace low_lowering_error;

// There is one sentence overload for each error alternative. The visit in to_string fails to
// compile if any alternative lacks one.
std::string sentence(const EmptyTileGroup&) {
  return "low-level lowering requires a nonzero tile count";
}

std::string sentence(const TileCountMismatch& error) {
  // For example, a value whose layout declares 8 tiles, lowered with a tile count of 4, reads
  // "declares 8 tiles, but the schedule capacity is 4".
  return fmt::format("value {} declares {} tiles, but the schedule capacity is {}", error.value,
                     error.declared, error.scheduled);
}

std::string sentence(const UnknownValue& error) {
  return fmt::format("value {} does not exist", error.value);
}

std::string sentence(const ResultArity&) {
  return "operation must have exactly one result";
}

std::string sentence(const MissingOperatorPlan&) {
  return "operator operation is missing its selected whole-device plan";
}

std::string sentence(const InvalidOperatorPlan&) {
  return "operator plan is incompatible with its values or block dimensions";
}

std::string sentence(const MissingConversionPlan&) {
  return "conversion operation is missing its selected plan";
}

std::string sentence(const InvalidConversionPlan&) {
  return "conversion plan is incompatible with its input or output";
}

std::string sentence(const InvalidRepeat&) {
  return "repeat structure is inconsistent with its inputs, arguments, yields, or results";
}

std::string sentence(const RepeatRequiresInPlace& error) {
  // The index is the carried position inside the repeat, printed in decimal.
  return fmt::format("repeat carried value {} cannot alias its body argument", error.index);
}

std::string sentence(const InvalidIteratedBlocks& error) {
  return fmt::format("repeat iterated input {} cannot be represented as equal contiguous blocks",
                     error.index);
}

std::string sentence(const IdOverflow&) {
  return "too many logical shards or exchange phases";
}

std::string sentence(const Layout& error) {
  // Wrapped errors keep their own wording after a fixed prefix.
  return "invalid tensor layout: " + mid::to_string(error.error);
}

std::string sentence(const Storage& error) {
  return "invalid tensor storage view: " + storage::to_string(error.error);
}
} // namespace

std::string to_string(const LowLoweringError& error) {
  // std::visit chooses the overload by the alternative the error holds.
  return std::visit([](const auto& variant) { return sentence(variant); }, error);
}

} // namespace tavix_codegen::low
