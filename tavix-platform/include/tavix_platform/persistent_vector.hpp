// A vector whose copies share their elements, for records that are copied often and then changed
// a little, such as the branches of a beam search. The elements live in short segments behind
// shared handles: a copy shares every segment; an append goes to the last segment when this
// vector alone holds it and it has room, and to a new segment otherwise; changing an element
// first copies its segment when another vector still holds it. Reading never copies. Segments
// grow one element at a time, so a copy that adds one element holds exactly one more.
//
// Copies may live on different threads: each vector object is changed by one thread at a time,
// and a segment is changed in place only when no other vector holds it.
#pragma once

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "tavix_platform/invariant.hpp"

namespace tavix_platform {

template <typename T> class PersistentVector {
  // Short enough that copying a segment to change one element costs little, long enough that a
  // lookup's search stays short.
  static constexpr std::size_t SEGMENT_CAPACITY = 8;

  struct Segment {
    // Position of the first item in every vector that holds the segment.
    std::size_t start = 0;
    std::vector<T> items;
  };
  using Handle = std::shared_ptr<Segment>;

public:
  using value_type = T;
  using size_type = std::size_t;

  class const_iterator {
  public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;

    reference operator*() const { return (*segments_)[segment_]->items[item_]; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (++item_ == (*segments_)[segment_]->items.size()) {
        ++segment_;
        item_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    const_iterator& operator--() {
      if (item_ == 0) {
        --segment_;
        item_ = (*segments_)[segment_]->items.size();
      }
      --item_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator before = *this;
      --*this;
      return before;
    }
    bool operator==(const const_iterator& other) const {
      return segment_ == other.segment_ && item_ == other.item_;
    }

  private:
    friend class PersistentVector;
    const_iterator(const std::vector<Handle>* segments, std::size_t segment, std::size_t item)
        : segments_(segments), segment_(segment), item_(item) {}

    const std::vector<Handle>* segments_ = nullptr;
    std::size_t segment_ = 0;
    std::size_t item_ = 0;
  };
  using iterator = const_iterator;

  PersistentVector() = default;
  explicit PersistentVector(std::vector<T> items) {
    for (T& item : items)
      push_back(std::move(item));
  }

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

  [[nodiscard]] const T& operator[](std::size_t position) const {
    const Segment& segment = *segments_[segment_of(position)];
    return segment.items[position - segment.start];
  }
  [[nodiscard]] const T& front() const { return segments_.front()->items.front(); }
  [[nodiscard]] const T& back() const { return segments_.back()->items.back(); }

  [[nodiscard]] const_iterator begin() const { return const_iterator(&segments_, 0, 0); }
  [[nodiscard]] const_iterator end() const {
    return const_iterator(&segments_, segments_.size(), 0);
  }

  // The element for changing, its segment copied first when another vector holds it.
  [[nodiscard]] T& edit(std::size_t position) {
    TAVIX_INVARIANT(position < size_, "position {} is outside the {} items", position, size_);
    Segment& segment = owned(segment_of(position));
    return segment.items[position - segment.start];
  }
  [[nodiscard]] T& edit_back() { return edit(size_ - 1); }

  // The next append starts a segment, so that the elements so far never share one with it: for
  // an element that copies will change, which then copy it alone.
  void end_segment() { segment_ended_ = true; }

  void push_back(T item) {
    if (segments_.empty() || segment_ended_ || segments_.back()->items.size() == SEGMENT_CAPACITY ||
        !owns(segments_.back()))
      segments_.push_back(std::make_shared<Segment>(Segment{.start = size_, .items = {}}));
    std::vector<T>& items = segments_.back()->items;
    items.reserve(items.size() + 1);
    items.push_back(std::move(item));
    ++size_;
    segment_ended_ = false;
  }

  [[nodiscard]] std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

  bool operator==(const PersistentVector& other) const {
    return size_ == other.size_ && std::equal(begin(), end(), other.begin());
  }

private:
  // The segment holding `position`: the last whose start is not past it.
  [[nodiscard]] std::size_t segment_of(std::size_t position) const {
    TAVIX_INVARIANT(position < size_, "position {} is outside the {} items", position, size_);
    const auto after = std::upper_bound(
        segments_.begin(), segments_.end(), position,
        [](std::size_t wanted, const Handle& segment) { return wanted < segment->start; });
    return static_cast<std::size_t>(after - segments_.begin()) - 1;
  }

  // Whether no other vector holds the segment. A count of one is final: nobody else can copy a
  // handle only this vector holds. The fence orders our changes after the last reads of the
  // vectors that let it go.
  static bool owns(const Handle& segment) {
    if (segment.use_count() != 1)
      return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  }

  Segment& owned(std::size_t index) {
    Handle& segment = segments_[index];
    if (!owns(segment))
      segment = std::make_shared<Segment>(*segment);
    return *segment;
  }

  std::vector<Handle> segments_;
  std::size_t size_ = 0;
  bool segment_ended_ = false;
};

} // namespace tavix_platform
