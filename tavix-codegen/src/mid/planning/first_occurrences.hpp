// Repeat removal for planning lists: the first of equal entries keeps its place. Planning
// records have equality but no order or hash, so this is a plain scan.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

namespace tavix_codegen::mid::detail {

template <typename T> [[nodiscard]] bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Appends `value` unless an equal entry is already there.
template <typename T> void append_unique(std::vector<T>& list, T value) {
  if (!contains(list, value))
    list.push_back(std::move(value));
}

template <typename T> [[nodiscard]] std::vector<T> first_occurrences(std::vector<T> list) {
  std::vector<T> kept;
  kept.reserve(list.size());
  for (T& value : list)
    append_unique(kept, std::move(value));
  return kept;
}

} // namespace tavix_codegen::mid::detail
