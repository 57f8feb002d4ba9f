// A list that keeps its first few elements in place and moves to the heap only beyond them: the
// edits of one commit touch a handful of units, and a commit makes many of them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

namespace tavix_exchange::detail {

template <typename T, std::size_t N> class InlineVector {
public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  InlineVector() = default;
  InlineVector(std::initializer_list<T> values) {
    for (const T& value : values)
      push_back(value);
  }

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] T* data() { return heap_.empty() ? inline_.data() : heap_.data(); }
  [[nodiscard]] const T* data() const { return heap_.empty() ? inline_.data() : heap_.data(); }
  [[nodiscard]] T* begin() { return data(); }
  [[nodiscard]] T* end() { return data() + size_; }
  [[nodiscard]] const T* begin() const { return data(); }
  [[nodiscard]] const T* end() const { return data() + size_; }
  [[nodiscard]] T& operator[](std::size_t index) { return data()[index]; }
  [[nodiscard]] const T& operator[](std::size_t index) const { return data()[index]; }
  [[nodiscard]] T& front() { return data()[0]; }
  [[nodiscard]] const T& front() const { return data()[0]; }
  [[nodiscard]] T& back() { return data()[size_ - 1]; }
  [[nodiscard]] const T& back() const { return data()[size_ - 1]; }

  void push_back(T value) {
    grow_to(size_ + 1);
    data()[size_++] = std::move(value);
  }

  // Inserts `value` before `position`; returns where it went.
  T* insert(const T* position, T value) {
    const auto index = static_cast<std::size_t>(position - data());
    grow_to(size_ + 1);
    T* values = data();
    std::move_backward(values + index, values + size_, values + size_ + 1);
    values[index] = std::move(value);
    ++size_;
    return values + index;
  }

  void erase(const T* position) {
    const auto index = static_cast<std::size_t>(position - data());
    T* values = data();
    std::move(values + index + 1, values + size_, values + index);
    values[--size_] = T{};
  }

  void resize(std::size_t count) {
    grow_to(count);
    for (std::size_t index = count; index < size_; ++index)
      data()[index] = T{};
    size_ = count;
  }

  void clear() {
    for (std::size_t index = 0; index < size_; ++index)
      data()[index] = T{};
    size_ = 0;
  }

private:
  // Beyond the inline capacity every element moves to the heap, and stays there.
  void grow_to(std::size_t count) {
    if (heap_.empty() && count > N) {
      heap_.resize(std::max(count, 2 * N));
      std::move(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(size_),
                heap_.begin());
      inline_ = {};
    } else if (!heap_.empty() && count > heap_.size()) {
      heap_.resize(std::max(count, 2 * heap_.size()));
    }
  }

  std::array<T, N> inline_{};
  std::vector<T> heap_;
  std::size_t size_ = 0;
};

} // namespace tavix_exchange::detail
