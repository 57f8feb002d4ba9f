// The sentences of the storage mapping's errors; the panel role and the block-major order
// appear in their derived rendering.
#include "tavix_codegen/storage/storage_error.hpp"

#include <fmt/format.h>

#include "tavix_platform/render.hpp"

namespace tavix_codegen::storage {

namespace {
using namespace storage_error;

// Takes the alternative only for overload selection in `to_string`; the sentence carries no detail
// of the view or shard.
std::string sentence(const WrongShard&) {
  return "view does not refer to the supplied shard";
}

std::string sentence(const InvalidView&) {
  return "view extents are not a valid subset of the shard";
}

std::string sentence(const MatrixRank&) {
  return "matrix storage requires a tensor of rank at least two";
}

// Writes the role straight into the sentence through fmt, so the role type must be formattable by
// fmt.
std::string sentence(const PanelBlock& error) {
  return fmt::format("panel {} storage dimensions are incompatible with its block shape",
                     error.role);
}

// Unlike the panel sentence, the order goes through `tavix_platform::render` before it is
// formatted.
std::string sentence(const BlockMajorBlock& error) {
  return fmt::format("block-major {} storage dimensions are incompatible with its block shape",
                     tavix_platform::render(error.order));
}

std::string sentence(const Overflow&) {
  return "tensor storage size overflowed";
}
} // namespace

// Each alternative of the error variant picks its `sentence` overload when this compiles, so an
// alternative added to `StorageError` without a matching overload breaks the build here.
std::string to_string(const StorageError& error) {
  return std::visit([](const auto& variant) { return sentence(variant); }, error);
}

} // namespace tavix_codegen::storage
