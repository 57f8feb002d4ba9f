// The functions the tile-lowering cases share: the row-sharded format and the search for an
// exchange phase, which must look into repeat bodies at any depth.
#include <gtest/gtest.h>

#include "low/cases/low_case_support.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/mid/layout.hpp"

namespace tavix_codegen::low {
namespace {

TileWorkList list_of(std::vector<TileWork> work) {
  return TileWorkList{.tile = 0, .work = std::move(work)};
}

ExchangePhaseId phase(std::uint32_t index) {
  return ExchangePhaseId::from_index(index);
}

TEST(CaseSupport, FormatIsRowShardedF16) {
  EXPECT_EQ(tests::format(4), (mid::TensorFormat{.precision = mid::precision::F16{},
                                                 .layout = mid::Layout::row_sharded(4)}));
}

TEST(CaseSupport, ContainsPhaseSearchesNestedRepeatBodies) {
  LowProgram program;
  // Repeat 0 waits for phase 2 inside repeat 1's body; repeat 1 holds a checkpoint and a kernel.
  program.repeat_runs.push_back(
      RepeatRun{.provenance = {},
                .count = 2,
                .carried = {},
                .invariants = {},
                .iterated = {},
                .body = list_of({tile_work::Kernel{KernelRunId::from_index(0)},
                                 tile_work::Repeat{RepeatRunId::from_index(1)}})});
  program.repeat_runs.push_back(
      RepeatRun{.provenance = {},
                .count = 3,
                .carried = {},
                .invariants = {},
                .iterated = {},
                .body = list_of({tile_work::Checkpoint{graph::OperationId{4}, 1},
                                 tile_work::Exchange{phase(2)}})});
  program.kernel_runs.resize(1);
  for (std::uint32_t index = 0; index < 3; ++index)
    program.exchange_phases.push_back(ExchangePhase{.id = phase(index)});
  const TileWorkList top =
      list_of({tile_work::Exchange{phase(0)}, tile_work::Repeat{RepeatRunId::from_index(0)}});

  EXPECT_TRUE(tests::contains_phase(program, top, phase(0)));
  EXPECT_TRUE(tests::contains_phase(program, top, phase(2)));
  EXPECT_FALSE(tests::contains_phase(program, top, phase(1)));
  EXPECT_FALSE(tests::contains_phase(program, list_of({}), phase(0)));
}

} // namespace
} // namespace tavix_codegen::low
