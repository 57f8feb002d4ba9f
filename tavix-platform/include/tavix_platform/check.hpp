// Equality checks that render both compared values when they differ; scenario cases use
// them for "case {}" style failures that show both records.
#pragma once

#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

// TAVIX_INVARIANT_EQ(left, right, "case {}", iteration): throws with both renderings.
#define TAVIX_INVARIANT_EQ(left, right, ...)                                                       \
  do {                                                                                             \
    const auto& tavix_left_value = (left);                                                         \
    const auto& tavix_right_value = (right);                                                       \
    if (!(tavix_left_value == tavix_right_value)) [[unlikely]]                                     \
      ::tavix_platform::throw_invariant_violation(                                                 \
          ::fmt::format("`{} == {}` failed: {}\n  left: {}\n right: {}", #left, #right,            \
                        ::fmt::format(__VA_ARGS__), ::tavix_platform::render(tavix_left_value),    \
                        ::tavix_platform::render(tavix_right_value)),                              \
          std::source_location::current());                                                        \
  } while (false)
