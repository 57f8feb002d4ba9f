// What the test programs of every unit share: a result shown as its error, so that a comparison
// of an expected and an actual outcome shows both sides.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "tavix_platform/render.hpp"

namespace tavix_codegen::test_support {

// `success` for a result that holds a value, otherwise its error rendered.
template <typename T, typename E>
std::string outcome(const std::expected<T, E>& result, std::string_view success = "ok") {
  if (result)
    return std::string(success);
  return tavix_platform::render(result.error());
}

} // namespace tavix_codegen::test_support
