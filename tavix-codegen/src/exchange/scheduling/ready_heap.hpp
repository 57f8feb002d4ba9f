// The ready queues' binary heaps. Their entries carry every transfer's unchanging key fields as
// one pre-ranked integer, so no two entries of different transfers are equal and any heap pops
// them in the one order the entries give.
#pragma once

#include <cstddef>
#include <vector>

namespace tavix_codegen::exchange {

// Places `moving` at `hole` or, while it is taken before its parent, at an ancestor no higher
// than `top`.
template <typename Entry, typename TakenBefore, typename Placed>
void climb(std::vector<Entry>& heap, std::size_t hole, std::size_t top, const Entry moving,
           TakenBefore taken_before, Placed placed) {
  while (hole > top) {
    const std::size_t parent = (hole - 1) / 2;
    if (!taken_before(moving, heap[parent]))
      break;
    heap[hole] = heap[parent];
    placed(heap[hole], hole);
    hole = parent;
  }
  heap[hole] = moving;
  placed(moving, hole);
}

// Moves the entry at `hole`, whose key just grew worse, down to its place: the hole walks to a
// leaf along the children taken first and the entry climbs back from there, which costs fewer
// comparisons than a sift with two per level when, as on a re-key, the entry sinks deep.
// `placed(entry, position)` hears of every entry that lands somewhere, for heaps that track
// where their entries are.
template <typename Entry, typename TakenBefore, typename Placed>
void sift_down(std::vector<Entry>& heap, std::size_t hole, TakenBefore taken_before,
               Placed placed) {
  const std::size_t size = heap.size();
  const std::size_t first = hole;
  const Entry moving = heap[hole];
  while (true) {
    std::size_t child = 2 * hole + 1;
    if (child >= size)
      break;
    if (child + 1 < size && taken_before(heap[child + 1], heap[child]))
      ++child;
    heap[hole] = heap[child];
    placed(heap[hole], hole);
    hole = child;
  }
  climb(heap, hole, first, moving, taken_before, placed);
}

// Moves the entry at `hole`, whose key just grew better, up to its place.
template <typename Entry, typename TakenBefore, typename Placed>
void sift_up(std::vector<Entry>& heap, std::size_t hole, TakenBefore taken_before, Placed placed) {
  climb(heap, hole, 0, heap[hole], taken_before, placed);
}

} // namespace tavix_codegen::exchange
