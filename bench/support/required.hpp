// The value of a call a benchmark's setup cannot do without.
#pragma once

#include <expected>
#include <string_view>
#include <utility>

#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_bench {

// The result's value; an error stops the run with the call's name and the error.
template <typename T, typename E>
T required(std::expected<T, E> result, std::string_view call = "the benchmark's setup") {
  TAVIX_INVARIANT(result.has_value(), "{} failed: {}", call,
                  tavix_platform::render(result.error()));
  return std::move(*result);
}

} // namespace tavix_bench
