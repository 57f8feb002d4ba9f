// Resolving work steps against the program's records, and the diagnostic checkpoints that tile
// lowering appends to every tile.
#include "tavix_codegen/low/low_program.hpp"

#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::low {

namespace {
// A bounds-checked lookup. An index past the end is an invariant failure whose message names the
// record kind.
template <typename Record>
const Record& record_at(const std::vector<Record>& records, std::uint32_t index, const char* kind) {
  TAVIX_INVARIANT(index < records.size(), "{} {} outside the program's {} records", kind, index,
                  records.size());
  return records[index];
}
} // namespace

// Turns a step that holds indices into references to the program's records. An exchange yields
// only its phase's id. A checkpoint copies its operation and breakpoint with no lookup.
TileWorkRef LowProgram::resolve(TileWork step) const {
  return step.visit([this](const auto& work) -> TileWorkRef {
    using Work = std::decay_t<decltype(work)>;
    if constexpr (std::is_same_v<Work, tile_work::Exchange>) {
      return tile_work_ref::Exchange{
          record_at(exchange_phases, work.phase.index(), "exchange phase").id};
    } else if constexpr (std::is_same_v<Work, tile_work::LocalCopy>) {
      return tile_work_ref::LocalCopy{record_at(local_copies, work.copy.index(), "local copy")};
    } else if constexpr (std::is_same_v<Work, tile_work::Kernel>) {
      return tile_work_ref::Kernel{record_at(kernel_runs, work.run.index(), "kernel run")};
    } else if constexpr (std::is_same_v<Work, tile_work::Repeat>) {
      return tile_work_ref::Repeat{record_at(repeat_runs, work.run.index(), "repeat run")};
    } else {
      // A new alternative added to the step variant fails to compile here until it is given its
      // own branch.
      static_assert(std::is_same_v<Work, tile_work::Checkpoint>);
      return tile_work_ref::Checkpoint{work.operation, work.breakpoint};
    }
  });
}

void append_checkpoint(std::span<TileWorkList> tiles, graph::OperationId operation,
                       std::uint8_t breakpoint) {
  // Each tile list gets the same checkpoint at its end. An empty span of tiles changes nothing.
  for (TileWorkList& list : tiles)
    list.work.push_back(tile_work::Checkpoint{operation, breakpoint});
}

} // namespace tavix_codegen::low
