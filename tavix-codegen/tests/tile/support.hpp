// Fixtures of the tile-unit tests: hand-made low-level programs of F16 shards with a hand-made
// placement, and physical phases whose rows are written word by word, so that the layout of
// every row can be worked out by hand.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/low_program_builder.hpp"
#include "support/outcome.hpp"
#include "tavix_codegen/exchange/physical_phase.hpp"
#include "tavix_codegen/kernel/build_plan.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/plan.hpp"
#include "tavix_codegen/mid/requirements.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_exchange/constants.hpp"
#include "tavix_exchange/instruction.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::tile::testing {

inline constexpr std::uint32_t RETURN_WORD = tavix_exchange::RETURN_INSTRUCTION;

// A row of `length` words: plain delays, the return word last, and a receive pointer at each
// `(index, word address)` of `pointers`. Only the pointers are address fields.
inline std::vector<std::uint32_t>
row(std::size_t length, std::initializer_list<std::pair<std::size_t, std::uint32_t>> pointers) {
  std::vector<std::uint32_t> words;
  for (std::size_t index = 0; index + 1 < length; ++index)
    words.push_back(tavix_exchange::delay(static_cast<std::uint32_t>(index + 1)));
  words.push_back(RETURN_WORD);
  for (const auto& [index, pointer] : pointers)
    words[index] = tavix_exchange::delay_pic(0, 0, pointer);
  return words;
}

// A phase whose tile t runs `programs[t]`; a tile is active when its row has more than the
// return word. No activities and no repeat patches.
inline exchange::PhysicalExchangePhase physical(std::uint32_t id,
                                                std::vector<std::vector<std::uint32_t>> programs) {
  const std::size_t tiles = programs.size();
  exchange::PhysicalExchangePhase phase{.id = low::ExchangePhaseId::from_index(id),
                                        .active = {},
                                        .programs = std::move(programs),
                                        .incoming_bases = std::vector<std::uint32_t>(tiles, 0),
                                        .tile_event_cycles = std::vector<std::uint32_t>(tiles, 0),
                                        .event_cycles = 0,
                                        .activities = {},
                                        .repeat_patches = {}};
  for (const std::vector<std::uint32_t>& program : phase.programs)
    phase.active.push_back(program.size() >= 2);
  phase.activities.resize(tiles);
  phase.repeat_patches.resize(tiles);
  return phase;
}

using test_support::provenance;
using test_support::row_major;

// A program, its placement and its physical phases, built up by hand. Shards are F16 rows of
// 32 elements (64 bytes a row).
struct Fixture : test_support::LowProgramBuilder {
  place::Placement placement;
  std::vector<exchange::PhysicalExchangePhase> phases;
  kernel::KernelBuildPlan plan;

  explicit Fixture(std::uint16_t tiles) : LowProgramBuilder(tiles) {}

  low::LowShardId shard(std::uint16_t tile, std::optional<std::uint32_t> address,
                        std::uint32_t rows = 1) {
    const low::LowShardId id = add_shard(low::LowShard{
        .tile = tile,
        .tensor_type = mid::TensorType::create({rows, 32}, mid::precision::F16{}, row_major()),
        .extents = {{.axis = 0, .start = 0, .logical_end = rows, .physical_end = rows},
                    {.axis = 1, .start = 0, .logical_end = 32, .physical_end = 32}},
        .definition = low::shard_definition::Staging{}});
    if (address)
      placement.shard_addresses[id] = *address;
    return id;
  }

  // A phase with tile t running `programs[t]`, entered at the end of every tile's list unless
  // the caller places it itself.
  low::ExchangePhaseId phase(std::vector<std::vector<std::uint32_t>> programs,
                             bool in_every_list = true) {
    const low::ExchangePhaseId id = add_phase(provenance(), {});
    phases.push_back(physical(id.index(), std::move(programs)));
    if (in_every_list) {
      for (low::TileWorkList& list : program.tiles)
        list.work.push_back(low::tile_work::Exchange{id});
    }
    return id;
  }

  low::TileWork copy(low::LocalCopy copy) { return add_local_copy(std::move(copy)); }

  low::TileWork contiguous_copy(low::LowShardId source, low::LowShardId destination,
                                std::uint32_t bytes, std::uint32_t source_offset = 0) {
    return copy({.source = source,
                 .source_offset = source_offset,
                 .destination = destination,
                 .destination_offset = 0,
                 .bytes = bytes,
                 .pattern = low::local_copy_pattern::Contiguous{}});
  }

  // A GELU from `input` to `output`, one view each.
  low::TileWork gelu(low::LowShardId input, low::LowShardId output) {
    const mid::OperandRequirement requirement = mid::OperandRequirement::create(
        {.precision = mid::precision::F16{}, .layout = row_major()}, 8);
    return add_kernel_run(low::KernelRun::create(
        provenance(), low::tile_kernel::Planned{mid::tile_kernel_spec::Gelu{}},
        {{.views = {view(input)}}}, view(output),
        low::kernel_requirements::Operator{
            mid::OperatorRequirements{.inputs = {requirement},
                                      .output = requirement,
                                      .output_aliasing = mid::output_aliasing::Fresh{},
                                      .memory_relations = {}}}));
  }

  low::TileWork repeat(low::RepeatRun run) { return add_repeat(std::move(run)); }

  static low::RepeatRun repeat_on(std::uint16_t tile, std::uint32_t count,
                                  std::vector<low::RepeatIterated> iterated,
                                  std::vector<low::TileWork> body) {
    return {.provenance = provenance(),
            .count = count,
            .carried = {},
            .invariants = {},
            .iterated = std::move(iterated),
            .body = {.tile = tile, .work = std::move(body)}};
  }
};

using test_support::outcome;

template <typename E> std::string text(const E& error) {
  return tavix_platform::render(error);
}

} // namespace tavix_codegen::tile::testing
