// The ready queues' binary heaps. Their entries carry every transfer's unchanging key fields as
// one pre-ranked integer, so no two entries of different transfers are equal and any heap pops
// them in the one order the entries give.
#pragma once

#include <cstddef>
#include <vector>

namespace tavix_codegen::exchange {

// Moves the top entry, which was just replaced, down to its place: the hole walks to a leaf
// along the children taken first and the entry climbs back from there, which costs fewer
// comparisons than a sift with two per level when, as on a re-key, the entry sinks deep.
template <typename Entry, typename TakenBefore>
void sift_down_top(std::vector<Entry>& heap, TakenBefore taken_before) {
  const std::size_t size = heap.size();
  const Entry moving = heap.front();
  std::size_t hole = 0;
  while (true) {
    std::size_t child = 2 * hole + 1;
    if (child >= size)
      break;
    if (child + 1 < size && taken_before(heap[child + 1], heap[child]))
      ++child;
    heap[hole] = heap[child];
    hole = child;
  }
  while (hole > 0) {
    const std::size_t parent = (hole - 1) / 2;
    if (!taken_before(moving, heap[parent]))
      break;
    heap[hole] = heap[parent];
    hole = parent;
  }
  heap[hole] = moving;
}

} // namespace tavix_codegen::exchange
