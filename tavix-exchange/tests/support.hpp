// Small helpers shared by the exchange library's tests: expected errors and their rendering.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tavix_exchange/error.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_exchange::testing {

inline ExchangeError schedule(std::string_view text) {
  return exchange_error::Schedule{text};
}

// The error of a failed result rendered, or "ok" for a success, so a mismatch shows both sides.
template <typename T> std::string outcome(const std::expected<T, ExchangeError>& result) {
  if (result)
    return "ok";
  return tavix_platform::render(result.error());
}

} // namespace tavix_exchange::testing
