// Helpers the exchange cases share: stopping a case on an unexpected stage error.
#pragma once

#include <expected>
#include <source_location>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "tavix_codegen/exchange/lowering_error.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::exchange::tests {

// The value of a call that must succeed; otherwise stops the case naming the call and the error.
template <typename T>
T required(std::expected<T, ExchangeLoweringError> result, std::string_view call,
           std::source_location location = std::source_location::current()) {
  if (!result)
    tavix_platform::throw_invariant_violation(
        fmt::format("{} failed: {}", call, tavix_platform::render(result.error())), location);
  return std::move(*result);
}

// A check that must pass; otherwise stops the case naming the call and the error.
inline void required(std::expected<void, ExchangeLoweringError> result, std::string_view call,
                     std::source_location location = std::source_location::current()) {
  if (!result)
    tavix_platform::throw_invariant_violation(
        fmt::format("{} failed: {}", call, tavix_platform::render(result.error())), location);
}

} // namespace tavix_codegen::exchange::tests
