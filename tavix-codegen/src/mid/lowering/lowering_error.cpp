// The sentences of the mid-level lowering's errors: ids in their derived rendering, byte
// counts in decimal.
#include "tavix_codegen/mid/lowering/lowering_error.hpp"
#include "tavix_platform/render.hpp"

#include <fmt/format.h>

namespace tavix_codegen::mid {

namespace {
using namespace lowering_error;

// Each error alternative has one `sentence` overload, and `to_string` picks it by type.
std::string sentence(const EmptyTileGroup&) {
  return "mid-level lowering requires a nonzero tile count";
}

std::string sentence(const MissingInputType& error) {
  return fmt::format("no tensor type was supplied for graph input {}", error.value);
}

std::string sentence(const MissingShape& error) {
  return fmt::format("graph has no stored shape for value {}", error.value);
}

std::string sentence(const NoCandidate& error) {
  return fmt::format("operation {} has no legal format candidate", error.operation);
}

// The fields describe the smallest peak among the rejected candidates, so the message shows how
// far the nearest candidate overshot.
std::string sentence(const InsufficientMemory& error) {
  return fmt::format(
      "operation {} has no candidate within tile SRAM (smallest rejected peak: standard {} bytes "
      "plus {} bytes package support, interleaved {} bytes, simultaneous tensor total {} bytes, "
      "contiguous-standard overflow {} bytes)",
      error.operation, error.standard, error.standard_reservation, error.interleaved, error.total,
      error.standard_contiguous_overflow);
}

std::string sentence(const UnsupportedGemmBatching& error) {
  return fmt::format("GEMM operation {} has per-batch right operands; only weights broadcast "
                     "across every batch dimension are currently supported",
                     error.operation);
}

// This error is raised when a bound value is missing, as in `lookup` and the output binding of
// `lower`.
std::string sentence(const UnknownValue& error) {
  return fmt::format("internal lowering error: value {} is unavailable", error.value);
}
} // namespace

// Overload resolution inside the visit makes an error alternative without a matching `sentence`
// fail to compile instead of failing at run time.
std::string to_string(const LoweringError& error) {
  return std::visit([](const auto& variant) { return sentence(variant); }, error);
}

} // namespace tavix_codegen::mid
