// Replaces the global allocation functions of the program that links this file (it is pulled in
// only by a program that calls `heap_peak_bytes`). Sizes come from malloc_usable_size, so a block
// allocated before the measurement and freed during it lowers the count as it should: the peak is
// that of the net change.
#include "support/heap_peak.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace tavix_bench {

namespace {

// Set only while `heap_peak_bytes` runs its call. Outside that, each allocation costs one relaxed
// load and skips `malloc_usable_size`.
std::atomic<bool> counting{false};
// Signed on purpose. Freeing a block allocated before counting began subtracts from it, so `live`
// can drop below zero.
std::atomic<std::int64_t> live{0};
// Starts at zero and only rises, so a net decrease during the call leaves a peak of zero.
std::atomic<std::int64_t> peak{0};

void counted_allocation(void* block) {
  if (block == nullptr || !counting.load(std::memory_order_relaxed))
    return;
  const auto bytes = static_cast<std::int64_t>(malloc_usable_size(block));
  const std::int64_t now = live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::int64_t highest = peak.load(std::memory_order_relaxed);
  // On failure `compare_exchange_weak` reloads `highest`, and the loop stops once another thread
  // has stored a value at least as large. For example, with `highest` at 128 and `now` at 164, the
  // store of 164 wins.
  while (now > highest && !peak.compare_exchange_weak(highest, now, std::memory_order_relaxed)) {
  }
}

void counted_release(void* block) {
  if (block == nullptr || !counting.load(std::memory_order_relaxed))
    return;
  live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
}

void* allocate(std::size_t bytes) {
  // A zero-byte request asks `malloc` for one byte. This keeps `malloc(0)` from yielding null,
  // which would otherwise throw.
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr)
    throw std::bad_alloc();
  counted_allocation(block);
  return block;
}

void* allocate_aligned(std::size_t bytes, std::align_val_t alignment) {
  // `aligned_alloc` needs a size that is a multiple of the alignment. For example, 100 bytes at
  // alignment 64 become (100 + 63) / 64 * 64 = 128.
  const auto align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
  void* block =
      std::aligned_alloc(align, (std::max<std::size_t>(bytes, 1) + align - 1) / align * align);
  if (block == nullptr)
    throw std::bad_alloc();
  counted_allocation(block);
  return block;
}

// The block's size is read before `free`, because `malloc_usable_size` needs a live block.
void release(void* block) {
  counted_release(block);
  std::free(block);
}

} // namespace

std::uint64_t heap_peak_bytes(const std::function<void()>& call) {
  live.store(0, std::memory_order_relaxed);
  peak.store(0, std::memory_order_relaxed);
  // `live` and `peak` are zeroed before counting turns on, so allocations from the previous
  // measured call never carry over.
  counting.store(true, std::memory_order_seq_cst);
  call();
  counting.store(false, std::memory_order_seq_cst);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(peak.load(), 0));
}

} // namespace tavix_bench

void* operator new(std::size_t bytes) {
  return tavix_bench::allocate(bytes);
}
void* operator new[](std::size_t bytes) {
  return tavix_bench::allocate(bytes);
}
void* operator new(std::size_t bytes, std::align_val_t alignment) {
  return tavix_bench::allocate_aligned(bytes, alignment);
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
  return tavix_bench::allocate_aligned(bytes, alignment);
}
// The nothrow forms catch `bad_alloc` from `allocate` and return null instead.
void* operator new(std::size_t bytes, const std::nothrow_t& /*tag*/) noexcept {
  try {
    return tavix_bench::allocate(bytes);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, const std::nothrow_t& /*tag*/) noexcept {
  try {
    return tavix_bench::allocate(bytes);
  } catch (...) {
    return nullptr;
  }
}
// Every delete form ignores its size and alignment arguments, because `free` releases blocks from
// both `malloc` and `aligned_alloc`.
void operator delete(void* block) noexcept {
  tavix_bench::release(block);
}
void operator delete[](void* block) noexcept {
  tavix_bench::release(block);
}
void operator delete(void* block, std::size_t /*bytes*/) noexcept {
  tavix_bench::release(block);
}
void operator delete[](void* block, std::size_t /*bytes*/) noexcept {
  tavix_bench::release(block);
}
void operator delete(void* block, std::align_val_t /*alignment*/) noexcept {
  tavix_bench::release(block);
}
void operator delete[](void* block, std::align_val_t /*alignment*/) noexcept {
  tavix_bench::release(block);
}
void operator delete(void* block, std::size_t /*bytes*/, std::align_val_t /*alignment*/) noexcept {
  tavix_bench::release(block);
}
void operator delete[](void* block, std::size_t /*bytes*/,
                       std::align_val_t /*alignment*/) noexcept {
  tavix_bench::release(block);
}
