// The ids of the low-level program: each is the u32 position of its record in the program's
// vector of that record. A new id is the vector's length before the push; tile lowering
// reports a length that does not fit u32 as `IdOverflow`.
#pragma once

#include <compare>
#include <cstdint>

#include "tavix_platform/describe.hpp"

namespace tavix_codegen::low {

struct LowShardId {
  std::uint32_t position = 0;

  [[nodiscard]] static constexpr LowShardId from_index(std::uint32_t index) {
    return LowShardId{index};
  }
  [[nodiscard]] constexpr std::uint32_t index() const { return position; }

  auto operator<=>(const LowShardId&) const = default;
};
TAVIX_DESCRIBE(LowShardId, position)

struct ExchangePhaseId {
  std::uint32_t position = 0;

  [[nodiscard]] static constexpr ExchangePhaseId from_index(std::uint32_t index) {
    return ExchangePhaseId{index};
  }
  [[nodiscard]] constexpr std::uint32_t index() const { return position; }

  auto operator<=>(const ExchangePhaseId&) const = default;
};
TAVIX_DESCRIBE(ExchangePhaseId, position)

struct KernelRunId {
  std::uint32_t position = 0;

  [[nodiscard]] static constexpr KernelRunId from_index(std::uint32_t index) {
    return KernelRunId{index};
  }
  [[nodiscard]] constexpr std::uint32_t index() const { return position; }

  bool operator==(const KernelRunId&) const = default;
};
TAVIX_DESCRIBE(KernelRunId, position)

struct LocalCopyId {
  std::uint32_t position = 0;

  [[nodiscard]] static constexpr LocalCopyId from_index(std::uint32_t index) {
    return LocalCopyId{index};
  }
  [[nodiscard]] constexpr std::uint32_t index() const { return position; }

  bool operator==(const LocalCopyId&) const = default;
};
TAVIX_DESCRIBE(LocalCopyId, position)

struct RepeatRunId {
  std::uint32_t position = 0;

  [[nodiscard]] static constexpr RepeatRunId from_index(std::uint32_t index) {
    return RepeatRunId{index};
  }
  [[nodiscard]] constexpr std::uint32_t index() const { return position; }

  bool operator==(const RepeatRunId&) const = default;
};
TAVIX_DESCRIBE(RepeatRunId, position)

} // namespace tavix_codegen::low
