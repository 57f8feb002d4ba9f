// A list that keeps its first few elements in place and moves to the heap only beyond them: the
// edits of one commit touch a handful of units, and a commit makes many of them. Only live
// elements are ever constructed, copied or moved.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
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
  InlineVector(const InlineVector& other) {
    for (const T& value : other)
      push_back(value);
  }
  InlineVector(InlineVector&& other) noexcept { take(std::move(other)); }
  InlineVector& operator=(const InlineVector& other) {
    if (this != &other) {
      clear();
      for (const T& value : other)
        push_back(value);
    }
    return *this;
  }
  InlineVector& operator=(InlineVector&& other) noexcept {
    if (this != &other) {
      clear();
      heap_ = std::vector<T>();
      take(std::move(other));
    }
    return *this;
  }
  ~InlineVector() { clear(); }

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] T* data() { return on_heap() ? heap_.data() : inline_data(); }
  [[nodiscard]] const T* data() const { return on_heap() ? heap_.data() : inline_data(); }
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
    if (on_heap()) {
      heap_.push_back(std::move(value));
    } else if (size_ == N) {
      spill();
      heap_.push_back(std::move(value));
    } else {
      std::construct_at(inline_data() + size_, std::move(value));
    }
    ++size_;
  }

  // Inserts `value` before `position`; returns where it went.
  T* insert(const T* position, T value) {
    const auto index = static_cast<std::size_t>(position - data());
    push_back(std::move(value));
    std::rotate(data() + index, data() + size_ - 1, data() + size_);
    return data() + index;
  }

  void erase(const T* position) {
    const auto index = static_cast<std::size_t>(position - data());
    std::move(data() + index + 1, data() + size_, data() + index);
    pop_back();
  }

  void pop_back() {
    if (on_heap())
      heap_.pop_back();
    else
      std::destroy_at(inline_data() + size_ - 1);
    --size_;
  }

  // Room for `count` elements: beyond the inline capacity the list moves to the heap at once,
  // with that capacity, so that growing to `count` never moves an element again.
  void reserve(std::size_t count) {
    if (on_heap())
      heap_.reserve(count);
    else if (count > N)
      spill(count);
  }

  void resize(std::size_t count) {
    reserve(count);
    while (size_ > count)
      pop_back();
    while (size_ < count)
      push_back(T{});
  }

  void clear() {
    while (size_ > 0)
      pop_back();
  }

private:
  // Once spilled (or reserved beyond N), a list keeps its elements on the heap.
  [[nodiscard]] bool on_heap() const { return heap_.capacity() != 0; }
  [[nodiscard]] T* inline_data() { return std::launder(reinterpret_cast<T*>(storage_)); }
  [[nodiscard]] const T* inline_data() const {
    return std::launder(reinterpret_cast<const T*>(storage_));
  }

  // Beyond the inline capacity every element moves to the heap, and stays there.
  void spill(std::size_t capacity = 2 * N) {
    heap_.reserve(capacity);
    for (std::size_t index = 0; index < size_; ++index)
      heap_.push_back(std::move(inline_data()[index]));
    std::destroy(inline_data(), inline_data() + size_);
  }

  void take(InlineVector&& other) {
    if (other.on_heap()) {
      heap_ = std::move(other.heap_);
      size_ = other.size_;
      other.heap_ = std::vector<T>();
      other.size_ = 0;
      return;
    }
    for (T& value : other)
      std::construct_at(inline_data() + size_++, std::move(value));
    other.clear();
  }

  alignas(T) std::byte storage_[N * sizeof(T)];
  std::vector<T> heap_;
  std::size_t size_ = 0;
};

} // namespace tavix_exchange::detail
