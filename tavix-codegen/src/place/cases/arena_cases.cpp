// Scenario case of the compact-low arena: phases whose allocations all die before the next
// phase starts reuse the same storage above a block that never dies, so the arena never reaches
// above the largest span any single phase needs.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "place/cases/place_cases.hpp"
#include "tavix_codegen/place/arena.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/case_rng.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::place::tests {

TAVIX_CASE(randomized_compact_arenas_keep_sequential_phases_below_their_peak_span) {
  tavix_platform::CaseRng rng(0x636F6D7061637421); // "compact!"
  for (std::uint32_t iteration = 0; iteration < 128; ++iteration) {
    const auto reserved = rng.range_inclusive<std::uint32_t>(1, 4096);
    // Each iteration starts a fresh compact-low arena with one range large enough for any phase
    // drawn below.
    Arena arena = Arena::create({ByteRange{0, 0x100000}}, true);
    // The reserved block's last event is the largest value, so it is never released. Compact-low
    // puts it at the bottom.
    TAVIX_INVARIANT(
        arena.allocate(reserved, 4, 0, std::numeric_limits<std::uint32_t>::max()).has_value(),
        "case {}: the reserved block of {} bytes", iteration, reserved);
    std::uint32_t bound = reserved;

    const auto phases = rng.range_inclusive<std::uint32_t>(2, 16);
    // Phases are numbered from 1 and each allocation lives only at its own phase. When phase p + 1
    // starts allocating, all of phase p's blocks are released.
    for (std::uint32_t phase = 1; phase <= phases; ++phase) {
      // The cursor packs this phase's blocks back to back above the reserved block, each at its
      // own alignment. This gives the span the phase needs.
      std::uint32_t cursor = reserved;
      const auto count = rng.range_inclusive<std::uint32_t>(1, 8);
      for (std::uint32_t index = 0; index < count; ++index) {
        const std::uint32_t alignment = 1u << rng.range_inclusive<std::uint32_t>(2, 10);
        // At most 8 blocks of up to 16384 bytes plus padding stay far below the range limit, so
        // every allocation is required to succeed.
        const auto bytes = rng.range_inclusive<std::uint32_t>(1, 16384);
        const auto aligned = align_up(cursor, alignment);
        TAVIX_INVARIANT(aligned.has_value(), "case {}: cursor {} at alignment {}", iteration,
                        cursor, alignment);
        const auto end = tavix_platform::checked_add(*aligned, bytes);
        TAVIX_INVARIANT(end.has_value(), "case {}: cursor {} + {} bytes", iteration, *aligned,
                        bytes);
        cursor = *end;
        TAVIX_INVARIANT(arena.allocate(bytes, alignment, phase, phase).has_value(),
                        "case {}: phase {} allocation of {} bytes at alignment {} in {}", iteration,
                        phase, bytes, alignment, tavix_platform::render(arena.free));
      }
      bound = std::max(bound, cursor);
    }

    // The arena's reported cursor must stay within the widest packed phase, which means the phases
    // reused the same storage.
    TAVIX_INVARIANT(arena.maximum_cursor() <= bound,
                    "case {}: the arena reaches {} above the largest phase span {}", iteration,
                    arena.maximum_cursor(), bound);
  }
}

} // namespace tavix_codegen::place::tests
