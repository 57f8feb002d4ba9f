// Fuzz target: tile-program lowering and emission on hand-built inputs. A low-level program of
// F16 shards with a placement, physical phases whose rows are written word by word (a phase the
// work names may be missing), local copies, GELU runs, repeats over iterated blocks and
// checkpoints, all from the input, is lowered on every execution tile and emitted into the code
// region. Errors are values; an accepted exchange-code region overlaps no placed shard, every
// exchange step's row lies inside it and decodes, and emitted code lies in the code region.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "exchange_rows.hpp"
#include "fuzz_input.hpp"
#include "tavix_codegen/emit.hpp"
#include "tavix_codegen/exchange/physical_phase.hpp"
#include "tavix_codegen/kernel/build_plan.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/memory/tile_memory_map.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/requirements.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_codegen/tile/tile_program_lowering.hpp"
#include "tavix_codegen/tile_program/tile_program.hpp"
#include "tavix_exchange/constants.hpp"
#include "tavix_exchange/diagnostic/decoder.hpp"
#include "tavix_exchange/instruction.hpp"
#include "tavix_platform/render.hpp"

namespace {

using namespace tavix_codegen;
using tavix_fuzz::check;
using tavix_fuzz::FuzzInput;

// Handed to emit as its symbol table below: each name is bound to its own address, 0x40 bytes
// apart from 0x30000, so the twelve names end at 0x302C0.
constexpr const char* SYMBOLS[] = {"tavix_stack_static_complete",
                                   "tavix_stack_static_worker_barrier",
                                   "tavix_stack_static_copy_u16",
                                   "tavix_stack_static_copy_u32",
                                   "tavix_stack_copy_u64",
                                   "tavix_stack_copy_strided_u64",
                                   "tavix_stack_static_sample_cycle",
                                   "tavix_stack_static_patch_word",
                                   "tavix_stack_static_patch_row",
                                   "tavix_stack_static_host_run",
                                   "tavix_stack_static_repeat_call",
                                   "tavix_stack_gelu_tanh_approx_f16"};

// A provenance naming no operation or value, with the operator-kernel reason; every phase, kernel
// run and repeat run built here shares it.
low::WorkProvenance provenance() {
  return {.operation = {}, .value = {}, .reason = low::work_reason::OperatorKernel{}};
}

// The program, its placement and its phases, built up from the input.
class HandBuilt {
public:
  // Order matters: tiles come first so a shard can draw its tile from [0, tile_count - 1]; at
  // least one shard precedes any work, since any_shard takes size() - 1; phases precede work so an
  // Exchange step can name them.
  explicit HandBuilt(FuzzInput& input) : input_(input) {
    program.tile_count = input.range<std::uint16_t>(1, 4);
    for (std::uint16_t tile = 0; tile < program.tile_count; ++tile)
      program.tiles.push_back({.tile = tile, .work = {}});
    // At least one shard is always made, which keeps any_shard's range from wrapping.
    const std::size_t shards = input.range<std::size_t>(1, 8);
    for (std::size_t index = 0; index < shards; ++index)
      add_shard();
    // Zero phases is allowed, and then no work list holds an Exchange step.
    const std::size_t phases = input.range<std::size_t>(0, 3);
    for (std::size_t index = 0; index < phases; ++index)
      add_phase();
    // Each top-level list may hold repeats; the tile's work is filled only once all shards and
    // phases exist.
    for (low::TileWorkList& list : program.tiles)
      list.work = work(list.tile, true);
  }

  low::LowProgram program;
  place::Placement placement;
  std::vector<exchange::PhysicalExchangePhase> phases;
  // Never filled here, so lowering receives a default-constructed build plan.
  kernel::KernelBuildPlan plan;

private:
  // One draw in eight gives a raw 32-bit address, anywhere in the space; one in eight a multiple
  // of 8 from 0x4D000 (byte 9 gives case 1); the rest a multiple of 64 from 0x586E0.
  std::uint32_t shard_address() {
    switch (input_.byte() % 8) {
    case 0:
      return input_.integral<std::uint32_t>();
    case 1:
      return 0x4D000 + 8 * input_.range<std::uint32_t>(0, 64);
    default:
      return 0x586E0 + 64 * input_.range<std::uint32_t>(0, 1024);
    }
  }

  // A rows-by-32 F16 shard whose extents cover its whole logical and physical range; its id is its
  // position in program.shards, which view() relies on when indexing by shard.index().
  void add_shard() {
    const auto id = low::LowShardId::from_index(static_cast<std::uint32_t>(program.shards.size()));
    const std::uint32_t rows = input_.range<std::uint32_t>(1, 70);
    program.shards.push_back(low::LowShard{
        .id = id,
        .tile = input_.range<std::uint16_t>(0, static_cast<std::uint16_t>(program.tile_count - 1)),
        .tensor_type =
            mid::TensorType::create({rows, 32}, mid::precision::F16{}, mid::Layout::row_sharded(1)),
        .extents = {{.axis = 0, .start = 0, .logical_end = rows, .physical_end = rows},
                    {.axis = 1, .start = 0, .logical_end = 32, .physical_end = 32}},
        .definition = low::shard_definition::Staging{}});
    // One shard in eight stays unplaced, so work may name shards with no address.
    if (input_.byte() % 8 != 0)
      placement.shard_addresses[id] = shard_address();
  }

  // Draws length - 1 words and then adds a return, so a length of 1 yields the return alone; raw
  // 32-bit words need not decode.
  std::vector<std::uint32_t> row() {
    const std::size_t length = input_.range<std::size_t>(1, 12);
    std::vector<std::uint32_t> words;
    for (std::size_t index = 0; index + 1 < length; ++index) {
      switch (input_.byte() % 4) {
      case 0:
        words.push_back(tavix_exchange::delay_pic(0, 0, input_.integral<std::uint16_t>()));
        break;
      case 1:
        words.push_back(input_.integral<std::uint32_t>());
        break;
      default:
        words.push_back(tavix_exchange::delay(input_.range<std::uint32_t>(0, 40)));
        break;
      }
    }
    words.push_back(tavix_exchange::RETURN_INSTRUCTION);
    return words;
  }

  void add_phase() {
    const auto id = low::ExchangePhaseId::from_index(
        static_cast<std::uint32_t>(program.exchange_phases.size()));
    program.exchange_phases.push_back({.id = id, .provenance = provenance(), .transfers = {}});
    // Phases the physical list lacks: the work may still name them.
    if (input_.byte() % 8 == 0)
      return;
    // One phase in sixteen has one more physical tile than the program, and each per-tile vector
    // grows with it.
    const std::size_t tiles = program.tile_count + (input_.byte() % 16 == 0 ? 1u : 0u);
    exchange::PhysicalExchangePhase phase{.id = id,
                                          .active = {},
                                          .programs = {},
                                          .incoming_bases = std::vector<std::uint32_t>(tiles, 0),
                                          .tile_event_cycles = std::vector<std::uint32_t>(tiles, 0),
                                          .event_cycles = 0,
                                          .activities = {},
                                          .repeat_patches = {}};
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      phase.programs.push_back(input_.flag() ? row()
                                             : std::vector{tavix_exchange::RETURN_INSTRUCTION});
      // A tile counts as active only when its row holds more than the lone return; a row() of
      // length 1 is inactive too.
      phase.active.push_back(phase.programs.back().size() >= 2);
    }
    phase.activities.resize(tiles);
    phase.repeat_patches.resize(tiles);
    // One phase in four gets a patch on one tile: 1 to 4 16-bit values at word offset 0 to 12, so
    // the offset can point past a row of fewer words.
    if (input_.byte() % 4 == 0) {
      const std::size_t tile = input_.range<std::size_t>(0, tiles - 1);
      std::vector<std::uint32_t> values(input_.range<std::size_t>(1, 4));
      for (std::uint32_t& value : values)
        value = input_.integral<std::uint16_t>();
      phase.repeat_patches[tile].push_back(
          {.word_offset = input_.range<std::uint32_t>(0, 12), .values = values});
    }
    phases.push_back(std::move(phase));
  }

  low::LowShardId any_shard() {
    return low::LowShardId::from_index(
        input_.range<std::uint32_t>(0, static_cast<std::uint32_t>(program.shards.size() - 1)));
  }

  // A view over the whole shard, copied from its extents.
  low::ShardView view(low::LowShardId shard) const {
    return {.shard = shard, .extents = program.shards[shard.index()].extents};
  }

  // Offsets are even, from 0 to 128; the byte count runs from 0 to 300, so it can be zero or odd,
  // and source and destination may be the same shard.
  low::TileWork copy() {
    low::LocalCopy local{.source = any_shard(),
                         .source_offset = 2 * input_.range<std::uint32_t>(0, 64),
                         .destination = any_shard(),
                         .destination_offset = 2 * input_.range<std::uint32_t>(0, 64),
                         .bytes = input_.range<std::uint32_t>(0, 300),
                         .pattern = low::local_copy_pattern::Contiguous{}};
    // One copy in four is strided, where zero rows, zero row bytes and strides shorter than a row
    // are all possible.
    if (input_.byte() % 4 == 0)
      local.pattern = low::local_copy_pattern::Strided{
          .rows = input_.range<std::uint32_t>(0, 4),
          .row_bytes = input_.range<std::uint32_t>(0, 64),
          .source_stride = input_.range<std::uint32_t>(0, 128),
          .destination_stride = input_.range<std::uint32_t>(0, 128)};
    // The copy's id is its index, so it is pushed before size() - 1 is taken.
    program.local_copies.push_back(local);
    return low::tile_work::LocalCopy{
        low::LocalCopyId::from_index(static_cast<std::uint32_t>(program.local_copies.size() - 1))};
  }

  // Input and output are drawn independently and may be the same shard; both carry the same F16
  // row-sharded requirement.
  low::TileWork gelu() {
    const mid::OperandRequirement requirement = mid::OperandRequirement::create(
        {.precision = mid::precision::F16{}, .layout = mid::Layout::row_sharded(1)}, 8);
    const low::LowShardId input = any_shard();
    const low::LowShardId output = any_shard();
    program.kernel_runs.push_back(low::KernelRun::create(
        provenance(), low::tile_kernel::Planned{mid::tile_kernel_spec::Gelu{}},
        {{.views = {view(input)}}}, view(output),
        low::kernel_requirements::Operator{
            mid::OperatorRequirements{.inputs = {requirement},
                                      .output = requirement,
                                      .output_aliasing = mid::output_aliasing::Fresh{},
                                      .memory_relations = {}}}));
    return low::tile_work::Kernel{
        low::KernelRunId::from_index(static_cast<std::uint32_t>(program.kernel_runs.size() - 1))};
  }

  // COUNTS takes in a zero count and one far above the others; there are 0 to 2 iterated bindings,
  // each with a stride of 0 to 256 in steps of 64 half the time, and any 32-bit value otherwise.
  low::TileWork repeat(std::uint16_t tile, bool top_level) {
    static constexpr std::uint32_t COUNTS[] = {0, 1, 2, 3, 4, 65536};
    low::RepeatRun run{.provenance = provenance(),
                       .count = input_.pick(COUNTS),
                       .carried = {},
                       .invariants = {},
                       .iterated = {},
                       .body = {.tile = tile, .work = {}}};
    run.iterated.resize(input_.range<std::size_t>(0, 2));
    for (low::RepeatIterated& binding : run.iterated) {
      binding.argument = any_shard();
      binding.stride_bytes =
          input_.flag() ? 64 * input_.range<std::uint32_t>(0, 4) : input_.integral<std::uint32_t>();
      binding.alignment = 8;
      binding.inputs.resize(input_.range<std::size_t>(0, 4));
      for (low::LowShardId& shard : binding.inputs)
        shard = any_shard();
    }
    // The body runs on the same tile as the repeat; it may hold repeats of its own only when this
    // repeat is top-level and a draw in four allows it.
    run.body.work = work(tile, top_level && input_.byte() % 4 == 0);
    program.repeat_runs.push_back(std::move(run));
    return low::tile_work::Repeat{
        low::RepeatRunId::from_index(static_cast<std::uint32_t>(program.repeat_runs.size() - 1))};
  }

  // A work list; a repeat inside it only when `repeats` (one level down at most, so that a
  // nested repeat shows up without the lists growing without end).
  std::vector<low::TileWork> work(std::uint16_t tile, bool repeats) {
    std::vector<low::TileWork> list;
    const std::size_t length = input_.range<std::size_t>(0, 6);
    for (std::size_t index = 0; index < length; ++index) {
      switch (input_.byte() % 5) {
      case 0:
        // An Exchange step is added only when a low phase exists; the phase it names may have no
        // physical counterpart.
        if (!program.exchange_phases.empty())
          list.push_back(
              low::tile_work::Exchange{low::ExchangePhaseId::from_index(input_.range<std::uint32_t>(
                  0, static_cast<std::uint32_t>(program.exchange_phases.size() - 1)))});
        break;
      case 1:
        list.push_back(copy());
        break;
      case 2:
        list.push_back(gelu());
        break;
      case 3:
        if (repeats)
          list.push_back(repeat(tile, true));
        else if (input_.byte() % 8 == 0)
          list.push_back(repeat(tile, false));
        break;
      default:
        // The checkpoint's operation id and its second value each come from a single byte.
        list.push_back(
            low::tile_work::Checkpoint{graph::OperationId{input_.byte()}, input_.byte()});
        break;
      }
    }
    return list;
  }

  FuzzInput& input_;
};

// No placed shard may share a byte with the accepted region [start, end).
void check_region(const HandBuilt& built, std::uint32_t start, std::uint32_t end) {
  // Intervals are half-open, so they are disjoint exactly when the shard ends by `start` or begins
  // at or after `end`. Example: region [0x4D000, 0x4D100) and a 0x80-byte shard at 0x4D0C0 ending
  // at 0x4D140 fail the check.
  for (const auto& [shard, address] : built.placement.shard_addresses) {
    const auto bytes = storage::shard_storage_bytes(built.program.shards[shard.index()]);
    // Shards with no computable size or zero bytes, and an empty region, are skipped.
    if (!bytes || *bytes == 0 || start == end)
      continue;
    // Summed in 64 bits, so a shard near the top of the address space does not wrap.
    const std::uint64_t shard_end = std::uint64_t{address} + *bytes;
    check(shard_end <= start || address >= end,
          "the region [{:#x}, {:#x}) overlaps shard {} at [{:#x}, {:#x})", start, end,
          shard.index(), address, shard_end);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const HandBuilt built(input);
  // Besides these fixed bases, one not a multiple of 8 and one near the top of the space, the
  // other branch draws a multiple of 4 in [0x40000, 0x80000].
  static constexpr std::uint32_t BASES[] = {0x4D000, 0x4D004, 0x58EE0,
                                            0x586E0, 0x7FFF0, 0xFFFFFFF0};
  const std::uint32_t base =
      input.flag() ? input.pick(BASES) : 0x40000 + 4 * input.range<std::uint32_t>(0, 0x10000);
  // Execution tiles are tile_count plus 0 to 2, minus one in sixteen draws; for example, 1 tile, a
  // draw of 0 and one missing give 0 execution tiles.
  const int missing = input.byte() % 16 == 0 ? 1 : 0;
  const auto execution_tiles =
      static_cast<std::uint16_t>(built.program.tile_count + input.range(0, 2) - missing);
  const bool validate_placement = input.flag();
  const auto lowering =
      tile::TileProgramLowering::create(built.program, built.placement, built.phases, built.plan,
                                        base, execution_tiles, validate_placement);
  // A refused lowering is still rendered, so the error's rendering runs, and the input ends there.
  if (!lowering) {
    static_cast<void>(tavix_platform::render(lowering.error()));
    return 0;
  }
  // The base rounded up to 8 is the region's start: 0x4D004 becomes 0x4D008, and 0x4D000 stays.
  const std::uint32_t start = (base + 7) & ~std::uint32_t{7};
  check_region(built, start, lowering->exchange_code_end());

  SymbolTable symbols;
  // Below the code, where no tile's code is loaded.
  std::uint32_t address = 0x30000;
  for (const char* symbol : SYMBOLS) {
    symbols.emplace(symbol, address);
    address += 0x40;
  }
  // One tile past the execution tiles, which must be refused.
  for (std::uint32_t tile = 0; tile <= execution_tiles; ++tile) {
    const auto program = lowering->lower_tile(static_cast<std::uint16_t>(tile));
    if (tile == execution_tiles) {
      check(!program.has_value() &&
                std::holds_alternative<tile::tile_lowering_error::MissingExecutionTiles>(
                    program.error()),
            "tile {} past the {} execution tiles is not refused as missing: {}", tile,
            execution_tiles,
            program ? std::string("lowered") : tavix_platform::render(program.error()));
      break;
    }
    // A refused tile is rendered and skipped; the later tiles are still lowered.
    if (!program) {
      static_cast<void>(tavix_platform::render(program.error()));
      continue;
    }
    // The rows are held to [start, exchange_code_end); the callback adds nothing, and decoding
    // happens in the loop below.
    tavix_fuzz::check_rows(program->steps, start, lowering->exchange_code_end(),
                           [](const PlacedExchangeRow&) {});
    for (const TileStep& step : program->steps) {
      // The decode result is dropped: only the call has to complete.
      if (const auto* exchange = std::get_if<ExchangeStep>(&step))
        static_cast<void>(tavix_exchange::diagnostic::diagnose_plan_program(
            exchange->program.words, exchange->program.address));
    }
    // Validation's result is dropped, and emission runs whatever it says.
    static_cast<void>(validate(*program));
    const memory::AddressRange code = lowering->code_region();
    // Emitted at the code region's start, with its end as the limit and an empty host program.
    const auto emitted = emit(*program, symbols, HostProgram{},
                              CodegenOptions{.code_address = code.start, .code_limit = code.end});
    if (!emitted) {
      static_cast<void>(tavix_platform::render(emitted.error()));
      continue;
    }
    // Example: a region [0x1000, 0x2000) holds up to 0x1000 bytes of code, which ends exactly at
    // the limit and passes.
    check(code.start + emitted->bytes.size() <= code.end,
          "tile {}'s code of {} bytes at {:#x} leaves its region, which ends at {:#x}", tile,
          emitted->bytes.size(), code.start, code.end);
  }
  return 0;
}
