// An independent, deliberately plain restatement of tile-program lowering, compared with the real
// one on random hand-built programs (shared rows whose phases differ at different words, repeat
// patches, copies inside and outside repeats, placed data near the exchange-code region, row
// conflicts) and on random matrix products taken through the whole generator.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/exchange/diagnostics/phase_diagnostics.hpp"
#include "tavix_codegen/exchange/inactive.hpp"
#include "tavix_codegen/exchange/lower_exchanges.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/kernel/materialization.hpp"
#include "tavix_codegen/low/lowering/lower_to_tiles.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_codegen/tile/tile_program_lowering.hpp"
#include "tavix_exchange/patch.hpp"
#include "tavix_platform/expected.hpp"
#include "tile/cases/road.hpp"
#include "tile/local_copy.hpp"

namespace tavix_codegen::tile {
namespace {

using namespace testing;
namespace error = tile_lowering_error;

// Every step of the reference fails with the same error type as the real lowering, so the two
// results can be compared as rendered text.
template <typename T> using Result = std::expected<T, TileLoweringError>;
using Words = std::vector<std::uint32_t>;

// Draws of 32 bits, so sizes and addresses stay u32.
struct Draw {
  // `std::mt19937` already yields 32-bit values; the cast only pins the type so that draws mix
  // with u32 sizes and addresses without widening.
  std::mt19937 engine;
  explicit Draw(std::uint32_t seed) : engine(seed) {}
  std::uint32_t operator()() { return static_cast<std::uint32_t>(engine()); }
};

// Held as 64 bits so that sums of two u32 values can be compared against it before any narrowing.
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// Callers do their arithmetic in 64 bits and pass the result here. Anything past 32 bits becomes
// Overflow instead of wrapping.
[[nodiscard]] Result<std::uint32_t> fit(std::uint64_t value) {
  if (value > U32_MAX)
    return std::unexpected(error::Overflow{});
  return static_cast<std::uint32_t>(value);
}

// Rounds up to a multiple of 8: 0x4D004 becomes 0x4D00B, masked to 0x4D008. 0xFFFFFFF9 becomes
// 2^32 and is refused by `fit`.
[[nodiscard]] Result<std::uint32_t> align8(std::uint64_t value) {
  const std::uint32_t sum = TAVIX_TRY(fit(value + 7));
  return sum & ~std::uint32_t{7};
}

// The reference's own record of one phase's placement. `lower_tile` turns it into ExchangeSteps
// with the same fields.
struct RefPlaced {
  bool active = false;
  std::uint32_t incoming_base = 0;
  PlacedExchangeRow row;
  std::optional<ExchangeSetupPatch> setup;
  std::vector<ExchangePatch> patches;
};
using RefRows = std::map<low::ExchangePhaseId, RefPlaced>;

// Holds references only, so it must not outlive the program, placement, phases and plan it is
// built from. `execution` is the number of tiles to lower, and `validate` turns on the
// row-versus-data check.
struct Reference {
  const low::LowProgram& program;
  const place::Placement& placement;
  const std::vector<exchange::PhysicalExchangePhase>& exchanges;
  const kernel::KernelBuildPlan& plan;
  std::uint32_t base;
  std::uint16_t execution;
  bool validate;

  using Key = std::pair<Words, std::optional<std::uint32_t>>;

  // Null when the phase's per-tile patch lists stop before this tile, which is treated the same as
  // having no patches.
  static const std::vector<exchange::ExchangeRowPatch>*
  patches_of(const exchange::PhysicalExchangePhase& phase, std::uint16_t tile) {
    return tile < phase.repeat_patches.size() ? &phase.repeat_patches[tile] : nullptr;
  }

  // Rows share when their address-normalized words match. A row with repeat patches also carries
  // its phase index in the key, so it never shares with another phase. An unscheduled tile never
  // uses patches, so its key is the words alone.
  [[nodiscard]] Result<Key> key_of(const exchange::PhysicalExchangePhase& phase, std::uint16_t tile,
                                   const Words& words, bool scheduled) const {
    std::optional<std::uint32_t> index;
    const auto* patches = scheduled ? patches_of(phase, tile) : nullptr;
    if (patches != nullptr && !patches->empty())
      index = phase.id.index();
    return Key{tavix_exchange::normalized_exchange_address_words(words), index};
  }

  // The first pass, for scheduled tiles only, counts the phases of each key and gathers every word
  // index at which any of them differs from the normalized row. The second pass places rows and
  // tables in phase order from the aligned cursor.
  [[nodiscard]] Result<std::pair<RefRows, std::uint32_t>>
  layout(std::uint16_t tile, std::uint32_t at, bool check) const {
    const bool scheduled = tile < program.tile_count;
    std::uint32_t cursor = TAVIX_TRY(align8(at));
    RefRows rows;
    if (exchanges.empty())
      return std::pair{rows, cursor};
    std::map<Key, std::size_t> count;
    std::map<Key, std::set<std::size_t>> differing;
    if (scheduled) {
      for (const auto& phase : exchanges) {
        // A phase whose programs stop before a scheduled tile is refused in the first pass, before
        // any placement.
        if (tile >= phase.programs.size())
          return std::unexpected(error::MissingExchangeRow{tile});
        const Words& words = phase.programs[tile];
        const Key key = TAVIX_TRY(key_of(phase, tile, words, true));
        ++count[key];
        for (std::size_t i = 0; i < words.size(); ++i) {
          // Compares index by index against the normalized words, relying on normalization to keep
          // the row's length.
          if (words[i] != key.first[i])
            differing[key].insert(i);
        }
      }
    }
    std::map<Key, std::pair<PlacedExchangeRow, std::optional<PlacedExchangeRow>>> placed;
    for (const auto& phase : exchanges) {
      bool active = false;
      // An unscheduled tile runs the inactive program in every phase, and its flag, base and
      // patches are left at their defaults.
      Words words = exchange::inactive_exchange_program();
      if (scheduled) {
        if (tile >= phase.active.size() || tile >= phase.programs.size())
          return std::unexpected(error::MissingExchangeRow{tile});
        active = phase.active[tile];
        words = phase.programs[tile];
      }
      const Key key = TAVIX_TRY(key_of(phase, tile, words, scheduled));
      // A key missing from the count, as for every unscheduled tile, counts as unshared, so its
      // row gets no setup patch.
      const std::size_t sharing = count.contains(key) ? count.at(key) : 1;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
      // Only shared rows get setup entries. Each phase writes every differing word of its key,
      // even where it equals the normalized value, so that it restores its row whatever phase ran
      // before.
      if (sharing >= 2) {
        for (const std::size_t i : differing[key]) {
          // Entries store byte offsets, four per word: word 3 gives 12.
          const std::uint32_t offset = TAVIX_TRY(fit(4 * std::uint64_t{i}));
          entries.emplace_back(offset, words[i]);
        }
      }
      // Only the first phase of a key places memory. Its row starts at the next multiple of 8 and
      // the offsets table follows it unaligned. Later phases of the key reuse both.
      if (!placed.contains(key)) {
        const std::uint32_t address = TAVIX_TRY(align8(cursor));
        // A shared row holds the normalized words, with the addresses left to the setup patch. A
        // lone row keeps its own words.
        PlacedExchangeRow row{.address = address, .words = sharing > 1 ? key.first : words};
        cursor = TAVIX_TRY(fit(address + 4 * std::uint64_t{row.words.size()}));
        std::optional<PlacedExchangeRow> offsets;
        if (!entries.empty()) {
          offsets = PlacedExchangeRow{.address = cursor, .words = {}};
          for (const auto& entry : entries)
            offsets->words.push_back(entry.first);
          cursor = TAVIX_TRY(fit(cursor + 4 * std::uint64_t{entries.size()}));
        }
        placed.emplace(key, std::pair{row, offsets});
      }
      const auto& [row, offsets] = placed.at(key);
      std::optional<ExchangeSetupPatch> setup;
      if (!entries.empty()) {
        // Entries exist only for shared keys, and the first phase of a shared key always creates
        // the offsets table. Reaching here without one would be a flaw in the reference, not in
        // the code under test.
        EXPECT_TRUE(offsets.has_value()) << "the reference's own sharing rule broke";
        setup = ExchangeSetupPatch{.offsets = offsets.value_or(PlacedExchangeRow{}),
                                   .values = {.address = cursor, .words = {}}};
        for (const auto& entry : entries)
          setup->values.words.push_back(entry.second);
        cursor = TAVIX_TRY(fit(cursor + 4 * std::uint64_t{entries.size()}));
      }
      std::vector<ExchangePatch> patches;
      // Each repeat patch gets its own values table, placed after this phase's setup values.
      if (const auto* own = scheduled ? patches_of(phase, tile) : nullptr; own != nullptr) {
        for (const exchange::ExchangeRowPatch& patch : *own) {
          patches.push_back({.word_offset = patch.word_offset,
                             .values = {.address = cursor, .words = patch.values}});
          cursor = TAVIX_TRY(fit(cursor + 4 * std::uint64_t{patch.values.size()}));
        }
      }
      // Checked only for active tiles, and against the row's placed address, which for a shared
      // row is the first sharer's. The first activity flagged as overlapping the row is reported.
      // A failed diagnosis is passed on instead.
      if (active && check) {
        auto diagnostic = exchange::diagnose_exchange_tile(phase, tile, row.address);
        if (!diagnostic)
          return std::unexpected(error::ExchangeDiagnostic{diagnostic.error()});
        for (const auto& activity : diagnostic->activities) {
          if (activity.conflicts_with_row)
            return std::unexpected(
                error::ExchangeRowDataConflict{.tile = tile,
                                               .phase = phase.id,
                                               .row_address = row.address,
                                               .transfer = activity.activity.transfer,
                                               .kind = activity.activity.kind,
                                               .data_address = activity.activity.address});
        }
      }
      // The incoming base is 0 for unscheduled tiles and for phases whose base list stops before
      // the tile.
      const std::uint32_t incoming =
          scheduled && tile < phase.incoming_bases.size() ? phase.incoming_bases[tile] : 0;
      // A phase id listed twice keeps the later placement. The earlier one's memory is still
      // counted in the cursor.
      rows.insert_or_assign(phase.id, RefPlaced{active, incoming, row, setup, patches});
    }
    return std::pair{rows, cursor};
  }

  // The region's end, or the construction error.
  [[nodiscard]] Result<std::uint32_t> create() const {
    // Every tile of the program must be among the execution tiles. Extra execution tiles run the
    // inactive mirror.
    if (execution < program.tile_count)
      return std::unexpected(error::MissingExecutionTiles{program.tile_count, execution});
    std::uint32_t size = 0;
    // The region must hold the largest tile layout. Measuring from 0 gives the same size as from
    // the aligned base, since both are multiples of 8. The check is off, because it depends on
    // real addresses.
    for (std::uint32_t tile = 0; tile < execution; ++tile) {
      const auto measured = TAVIX_TRY(layout(static_cast<std::uint16_t>(tile), 0, false));
      size = std::max(size, measured.second);
    }
    const std::uint32_t start = TAVIX_TRY(align8(base));
    const std::uint32_t end = TAVIX_TRY(fit(std::uint64_t{start} + size));
    // The limit falls to the lowest placed shard at or above the start. A shard starting below the
    // start but reaching past it caps the limit at the start itself, so any non-empty region then
    // fails. Shards of unknown size below the start are ignored.
    std::uint32_t limit = EXCHANGE_CODE_MEMORY_LIMIT;
    for (const auto& [shard, address] : placement.shard_addresses) {
      const auto bytes = storage::shard_storage_bytes(program.shards.at(shard.index()));
      if (address >= start)
        limit = std::min(limit, address);
      else if (bytes && std::uint64_t{address} + *bytes > start)
        limit = std::min(limit, start);
    }
    if (end > limit)
      return std::unexpected(error::ExchangeCodeMemory{base, end, limit});
    return end;
  }

  // A strided copy takes only the strided routine. It needs at least two rows, a row size that is
  // a non-zero multiple of 8, and rows times row size, computed in 64 bits, equal to the byte
  // count. Contiguous copies try the 8-byte routine from 48 bytes, then 4-byte words, then 2-byte
  // halfwords.
  static std::optional<LocalCopyCall> call(const low::LocalCopy& copy) {
    const std::uint64_t bytes = copy.bytes;
    if (const auto* strided = std::get_if<low::local_copy_pattern::Strided>(&copy.pattern)) {
      if (strided->rows >= 2 && strided->row_bytes != 0 && strided->row_bytes % 8 == 0 &&
          std::uint64_t{strided->row_bytes} * strided->rows == bytes)
        return LocalCopyCall{COPY_STRIDED_U64_SYMBOL,
                             {strided->row_bytes / 8, strided->rows, strided->source_stride,
                              strided->destination_stride}};
      return std::nullopt;
    }
    if (bytes >= 48 && bytes % 8 == 0) {
      const auto words = static_cast<std::uint32_t>(bytes / 8);
      // The 8-byte routine takes full rounds of six words and the remainder: 56 bytes is 7 words,
      // so [1, 1].
      return LocalCopyCall{COPY_U64_SYMBOL, {words / 6, words % 6}};
    }
    if (bytes != 0 && bytes % 4 == 0)
      return LocalCopyCall{COPY_U32_SYMBOL, {copy.bytes / 4}};
    if (bytes != 0 && bytes % 2 == 0)
      return LocalCopyCall{COPY_U16_SYMBOL, {copy.bytes / 2}};
    return std::nullopt;
  }

  error::InvalidLocalCopy invalid(std::uint16_t tile, const low::LocalCopy& copy) const {
    return {tile,      copy.source, copy.source_offset, copy.destination, copy.destination_offset,
            copy.bytes};
  }

  // An overridden shard is read through its repeat pointer with the offset added, and the pointer
  // offset may not overflow. Otherwise the shard must be placed, and its address plus the offset
  // must fit 32 bits. Every failure names the tile of the copy's source, even when the destination
  // failed.
  [[nodiscard]] Result<TileAddress>
  endpoint(low::LowShardId shard, std::uint32_t offset, const low::LocalCopy& copy,
           const std::map<low::LowShardId, TileAddress>& overrides) const {
    const auto fail = invalid(program.shards.at(copy.source.index()).tile, copy);
    if (const auto found = overrides.find(shard); found != overrides.end()) {
      auto moved = kernel::add_address_offset(found->second, offset);
      if (!moved)
        return std::unexpected(fail);
      return *moved;
    }
    const auto placed = placement.shard_addresses.find(shard);
    if (placed == placement.shard_addresses.end() ||
        std::uint64_t{placed->second} + offset > U32_MAX)
      return std::unexpected(fail);
    return AbsoluteAddress{placed->second + offset};
  }

  [[nodiscard]] Result<std::vector<TileStep>>
  work(const low::TileWorkList& list, const RefRows& rows,
       const std::map<low::LowShardId, TileAddress>& overrides, bool inside) const {
    std::map<low::ExchangePhaseId, bool> known;
    for (const auto& phase : exchanges)
      known[phase.id] = true;
    std::vector<TileStep> steps;
    // Walks the tile's work in order and emits one step per entry.
    for (const low::TileWorkRef entry : program.work(list)) {
      if (const auto* exchange = std::get_if<low::tile_work_ref::Exchange>(&entry)) {
        const auto row = rows.find(exchange->phase);
        // The phase must be among the listed exchanges and also have a row on this tile; otherwise
        // UnknownExchange.
        if (!known.contains(exchange->phase) || row == rows.end())
          return std::unexpected(error::UnknownExchange{});
        const RefPlaced& placed = row->second;
        steps.push_back(
            ExchangeStep{.active = placed.active,
                         .incoming_base = placed.incoming_base,
                         .program = placed.row,
                         .setup_patch = placed.setup,
                         .repeat_patches = inside ? placed.patches : std::vector<ExchangePatch>{},
                         .profile = {}});
      } else if (const auto* copy = std::get_if<low::tile_work_ref::LocalCopy>(&entry)) {
        // Both endpoints are resolved before the routine is chosen. An unplaced copy with no
        // routine therefore reports the endpoint failure, named by the source shard's tile, rather
        // than this list's tile.
        const TileAddress source =
            TAVIX_TRY(endpoint(copy->copy.source, copy->copy.source_offset, copy->copy, overrides));
        const TileAddress destination = TAVIX_TRY(
            endpoint(copy->copy.destination, copy->copy.destination_offset, copy->copy, overrides));
        const auto routine = call(copy->copy);
        if (!routine)
          return std::unexpected(invalid(list.tile, copy->copy));
        steps.push_back(ComputeStep{.symbol = routine->symbol,
                                    .output_address = destination,
                                    .input_addresses = {source},
                                    .arguments = routine->arguments,
                                    .profile = {}});
      } else if (const auto* kernel = std::get_if<low::tile_work_ref::Kernel>(&entry)) {
        auto compute = kernel::materialize_kernel_run(kernel->run, program.shards,
                                                      placement.shard_addresses, plan, overrides);
        if (!compute)
          return std::unexpected(error::Kernel{compute.error()});
        steps.push_back(*compute);
      } else if (const auto* repeat = std::get_if<low::tile_work_ref::Repeat>(&entry)) {
        // A repeat inside a repeat body is refused rather than flattened.
        if (inside)
          return std::unexpected(error::NestedRepeat{});
        RepeatStep step = TAVIX_TRY(lower_repeat(repeat->run, rows));
        steps.push_back(std::move(step));
      } else {
        // By elimination the remaining alternative is a checkpoint.
        const auto& checkpoint = std::get<low::tile_work_ref::Checkpoint>(entry);
        steps.push_back(CheckpointStep{.operation = checkpoint.operation.index,
                                       .breakpoint = checkpoint.breakpoint,
                                       .profile = {}});
      }
    }
    return steps;
  }

  // Each binding becomes a repeat pointer, with its first input's address and the stride, and an
  // override of the argument shard to that pointer at offset 0. Input j must be placed exactly at
  // initial + j·stride. With inputs at 0x10000 and 0x10040, stride 64 passes, while a second input
  // at +72 fails.
  [[nodiscard]] Result<RepeatStep> lower_repeat(const low::RepeatRun& run,
                                                const RefRows& rows) const {
    std::map<low::LowShardId, TileAddress> overrides;
    std::vector<RepeatPointer> pointers;
    for (std::size_t i = 0; i < run.iterated.size(); ++i) {
      const low::RepeatIterated& binding = run.iterated[i];
      if (binding.inputs.empty() || !placement.shard_addresses.contains(binding.inputs[0]))
        return std::unexpected(error::InvalidRepeat{});
      const std::uint32_t initial = placement.shard_addresses.at(binding.inputs[0]);
      for (std::size_t j = 0; j < binding.inputs.size(); ++j) {
        // A stride of 0xFFFF0000 puts the second input past 32 bits from 0x10000, so Overflow is
        // returned before the stride is ever tested for a multiple of 4.
        const std::uint32_t step = TAVIX_TRY(fit(std::uint64_t{j} * binding.stride_bytes));
        const std::uint32_t expected = TAVIX_TRY(fit(std::uint64_t{initial} + step));
        const auto placed = placement.shard_addresses.find(binding.inputs[j]);
        if (placed == placement.shard_addresses.end() || placed->second != expected)
          return std::unexpected(error::InvalidRepeat{});
      }
      // Pointer indices are stored in 16 bits.
      if (i > 0xFFFF)
        return std::unexpected(error::Overflow{});
      // Tested only after the positions match. With a single input, stride 2 passes the position
      // check and is refused here.
      if (binding.stride_bytes % 4 != 0)
        return std::unexpected(error::InvalidRepeat{});
      overrides.insert_or_assign(binding.argument,
                                 RepeatPointerAddress{static_cast<std::uint16_t>(i), 0});
      pointers.push_back({initial, binding.stride_bytes});
    }
    // The body is lowered with the overrides, so its copies and kernels read iterated shards
    // through the pointers.
    std::vector<TileStep> body = TAVIX_TRY(work(run.body, rows, overrides, true));
    for (const TileStep& step : body) {
      if (const auto* exchange = std::get_if<ExchangeStep>(&step)) {
        for (const ExchangePatch& patch : exchange->repeat_patches) {
          // Each per-iteration patch must give exactly one value per iteration: 3 values on a
          // count of 2 is refused.
          if (patch.values.words.size() != run.count)
            return std::unexpected(error::InvalidRepeat{});
        }
      }
    }
    return RepeatStep{run.count, std::move(pointers), std::move(body), {}};
  }

  // A filler tile mirrors tile 0's list. Exchanges become inactive steps on this tile's inactive
  // row, repeats keep their count with no pointers, and checkpoints are kept, while copies and
  // kernels are dropped. `rows.at` requires every listed phase to have a row.
  std::vector<TileStep> inactive(const low::TileWorkList& list, const RefRows& rows) const {
    std::vector<TileStep> steps;
    for (const low::TileWorkRef entry : program.work(list)) {
      if (const auto* exchange = std::get_if<low::tile_work_ref::Exchange>(&entry)) {
        const RefPlaced& placed = rows.at(exchange->phase);
        steps.push_back(ExchangeStep{false, 0, placed.row, std::nullopt, {}, {}});
      } else if (const auto* repeat = std::get_if<low::tile_work_ref::Repeat>(&entry)) {
        steps.push_back(RepeatStep{repeat->run.count, {}, inactive(repeat->run.body, rows), {}});
      } else if (const auto* checkpoint = std::get_if<low::tile_work_ref::Checkpoint>(&entry)) {
        steps.push_back(CheckpointStep{checkpoint->operation.index, checkpoint->breakpoint, {}});
      }
    }
    return steps;
  }

  [[nodiscard]] Result<TileProgram> lower_tile(std::uint16_t tile) const {
    // A tile past the execution tiles is refused, reporting tile + 1 clamped to 16 bits as the
    // count it would have needed.
    if (tile >= execution)
      return std::unexpected(error::MissingExecutionTiles{
          static_cast<std::uint16_t>(std::min<std::uint32_t>(tile + 1u, 0xFFFF)), execution});
    // Each tile is laid out from the same base, and the placement check runs only when asked.
    const auto laid = TAVIX_TRY(layout(tile, base, validate));
    if (tile < program.tile_count) {
      auto steps = TAVIX_TRY(work(program.tiles.at(tile), laid.first, {}, false));
      return TileProgram{tile, std::move(steps)};
    }
    // Filler tiles take tile 0's list, so a program must have at least one tile.
    return TileProgram{tile, inactive(program.tiles.at(0), laid.first)};
  }
};

// Compares the real lowering with the reference for construction and every tile, one past the
// execution tiles included. Returns the number of mismatches.
int compare(const low::LowProgram& program, const place::Placement& placement,
            const std::vector<exchange::PhysicalExchangePhase>& phases,
            const kernel::KernelBuildPlan& plan, std::uint32_t base, std::uint16_t execution,
            bool validate, const std::string& label) {
  // Construction is compared first. When either side fails, only the rendered error against the
  // other's "ok" or error is compared, and a mismatch counts as one.
  const Reference reference{program, placement, phases, plan, base, execution, validate};
  const auto expected_end = reference.create();
  const auto lowering =
      TileProgramLowering::create(program, placement, phases, plan, base, execution, validate);
  if (!expected_end || !lowering) {
    const std::string want = expected_end ? "ok" : text(expected_end.error());
    EXPECT_EQ(outcome(lowering), want) << label;
    return outcome(lowering) == want ? 0 : 1;
  }
  int mismatches = 0;
  if (lowering->exchange_code_end() != *expected_end) {
    ADD_FAILURE() << label << ": region end " << lowering->exchange_code_end() << ", expected "
                  << *expected_end;
    ++mismatches;
  }
  // Goes one past the last execution tile, so both must refuse that tile in the same way.
  for (std::uint32_t tile = 0; tile <= execution; ++tile) {
    const auto want = reference.lower_tile(static_cast<std::uint16_t>(tile));
    const auto got = lowering->lower_tile(static_cast<std::uint16_t>(tile));
    const std::string want_text = want ? text(*want) : text(want.error());
    const std::string got_text = got ? text(*got) : text(got.error());
    if (want.has_value() != got.has_value() || want_text != got_text) {
      ADD_FAILURE() << label << " tile " << tile << "\n got: " << got_text
                    << "\nwant: " << want_text;
      ++mismatches;
    }
  }
  return mismatches;
}

// A random row of a few shapes, each with up to two address words, so that rows of different
// phases often share their normalized words but differ at different indices.
Words random_row(Draw& rng) {
  // Shapes: return-only, a 4-word row with an address at word 1, or a 5-word row with addresses at
  // words 0 and 2. Addresses are drawn from 0, 0x100, 0x200 and 0x300, so some rows already equal
  // their normalized form.
  const std::uint32_t shape = rng() % 3;
  auto pointer = [&] { return 0x100u * (rng() % 4); };
  if (shape == 0)
    return {RETURN_WORD};
  if (shape == 1)
    return row(4, {{1, pointer()}});
  return row(5, {{0, pointer()}, {2, pointer()}});
}

// A random hand-built program: phases with rows of a few shapes, copies, GELUs, checkpoints and
// a repeat over iterated blocks whose body holds a phase with per-iteration patches.
struct RandomProgram {
  // Builds a program of one to three tiles along with its placement, phases and plan, all of which
  // the comparison reads from the fixture.
  Fixture fixture;
  std::uint32_t base = tests::EXCHANGE_CODE_BASE;
  std::uint16_t execution = 0;
  bool validate = false;

  explicit RandomProgram(Draw& rng) : fixture(static_cast<std::uint16_t>(1 + rng() % 3)) {
    const std::uint16_t tiles = fixture.program.tile_count;
    // Usually 0 to 2 filler tiles. One time in 8 it is one fewer, which can leave the execution
    // tiles short of the program's and make construction fail.
    execution = static_cast<std::uint16_t>(tiles + rng() % 3 - (rng() % 8 == 0 ? 1 : 0));
    // The base is offset by 0, 4 or 8 bytes, so both sides must align it.
    base = tests::EXCHANGE_CODE_BASE + 4 * (rng() % 3);
    validate = rng() % 2 == 0;

    // Two blocks per tile 64 bytes apart (sometimes not), an argument shard and a spare one.
    std::vector<low::LowShardId> first;
    std::vector<low::LowShardId> second;
    std::vector<low::LowShardId> argument;
    std::vector<low::LowShardId> spare;
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      const std::uint32_t at = 0x10000 + 0x1000 * tile;
      first.push_back(fixture.shard(tile, at));
      // One time in 6 the second block sits 72 bytes rather than 64 past the first, which a repeat
      // of stride 64 must refuse.
      second.push_back(fixture.shard(tile, rng() % 6 == 0 ? at + 72 : at + 64));
      argument.push_back(fixture.shard(tile, std::nullopt));
      // Copy destinations that are sometimes unplaced, and sometimes only 2-byte aligned.
      spare.push_back(fixture.shard(
          tile, rng() % 8 == 0 ? std::nullopt
                               : std::optional<std::uint32_t>(at + 0x200 + 2 * (rng() % 4))));
    }
    // Data near the region: sometimes above the base, sometimes at it.
    if (rng() % 3 == 0) {
      // A shard on tile 0 within 192 bytes of the base, which can bring the limit below the
      // region's end.
      const std::uint32_t near = base + 8 * (rng() % 24);
      fixture.shard(0, near);
    }

    // Zero to four phases.
    const std::uint32_t phases = rng() % 5;
    for (std::uint32_t p = 0; p < phases; ++p) {
      std::vector<Words> programs;
      for (std::uint16_t tile = 0; tile < tiles; ++tile)
        programs.push_back(random_row(rng));
      const low::ExchangePhaseId id = fixture.phase(programs);
      auto& physical = fixture.phases.back();
      for (std::uint16_t tile = 0; tile < tiles; ++tile) {
        // Some tiles get a non-zero incoming base, and some active tiles an activity. An activity
        // at base + 16 can land in the tile's rows when the check is on.
        physical.incoming_bases[tile] = rng() % 4 == 0 ? 0x300u * (tile + 1) : 0;
        if (physical.active[tile] && rng() % 3 == 0)
          physical.activities[tile].push_back(
              {.transfer = p,
               .kind = rng() % 2 == 0 ? exchange::ExchangeActivityKind::Send
                                      : exchange::ExchangeActivityKind::Receive,
               .start_cycle = 0,
               .end_cycle = 1,
               .memory_end_cycle = 1,
               .address = rng() % 2 == 0 ? base + 16 : 0x10000,
               .words = 2});
      }
      // Occasionally a phase listed twice: the later one replaces the earlier.
      if (rng() % 8 == 0) {
        // A copy of the phase with the same id and fresh rows. Only rows longer than the return
        // word are made active.
        fixture.phases.push_back(physical);
        for (std::uint16_t tile = 0; tile < tiles; ++tile)
          fixture.phases.back().programs[tile] = random_row(rng);
        for (std::uint16_t tile = 0; tile < tiles; ++tile)
          fixture.phases.back().active[tile] = fixture.phases.back().programs[tile].size() > 1;
      }
      (void)id;
    }

    // Repeat with a body phase carrying patches.
    const bool with_repeat = rng() % 2 == 0;
    // Each per-iteration patch normally has as many values as the repeat has iterations.
    const std::uint32_t count = 2;
    std::vector<low::ExchangePhaseId> body_phases;
    // Body phases of one row shape: with patches they never share a row, without they may share
    // with each other and with a top-level phase of that shape.
    for (std::uint32_t b = 0; with_repeat && (b == 0 || rng() % 2 == 0) && b < 3; ++b) {
      std::vector<Words> programs;
      for (std::uint16_t tile = 0; tile < tiles; ++tile)
        programs.push_back(row(4, {{1, 0x100 * (rng() % 2)}}));
      body_phases.push_back(fixture.phase(programs, false));
      auto& physical = fixture.phases.back();
      for (std::uint16_t tile = 0; tile < tiles; ++tile) {
        // One time in 6 a tile gets 3 values against the count of 2, which the repeat must refuse.
        const std::uint32_t values = rng() % 6 == 0 ? 3 : count;
        std::vector<std::uint32_t> patch_values;
        for (std::uint32_t v = 0; v < values; ++v)
          patch_values.push_back(tavix_exchange::delay_pic(0, 0, 0x100 + 0x40 * v));
        // One time in 4 a tile has no patch, so its row may share with other rows of that shape.
        if (rng() % 4 != 0)
          physical.repeat_patches[tile].push_back({.word_offset = 1, .values = patch_values});
      }
    }

    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      auto& list = fixture.program.tiles[tile].work;
      // An insertion point anywhere in the list, its end included.
      const auto where = [&] {
        return list.begin() + static_cast<long>(rng() % (list.size() + 1));
      };
      // The sizes cover no routine (0, 3), halfwords (2, 6), 4-byte words (40, 44) and the 8-byte
      // routine (48 and up).
      static constexpr std::uint32_t SIZES[] = {0, 2, 3, 6, 40, 44, 48, 56, 64, 96};
      // A destination offset of 0xFFFFFFF0 overflows the spare shard's address.
      if (rng() % 2 == 0)
        list.insert(where(),
                    fixture.contiguous_copy(first[tile], spare[tile], SIZES[rng() % 10],
                                            rng() % 8 == 0 ? 0xFFFFFFF0u : 4 * (rng() % 3)));
      // 64 bytes in rows of 32 or 12 bytes. Only two rows of 32 give a routine; every other draw
      // is refused as an invalid copy.
      if (rng() % 4 == 0)
        list.insert(where(), fixture.copy({.source = first[tile],
                                           .source_offset = 0,
                                           .destination = spare[tile],
                                           .destination_offset = 8,
                                           .bytes = 64,
                                           .pattern = low::local_copy_pattern::Strided{
                                               .rows = 1 + rng() % 3,
                                               .row_bytes = rng() % 2 == 0 ? 32u : 12u,
                                               .source_stride = 64,
                                               .destination_stride = 32}}));
      if (rng() % 3 == 0)
        list.insert(where(), fixture.gelu(first[tile], spare[tile]));
      if (rng() % 3 == 0)
        list.insert(where(), low::tile_work::Checkpoint{
                                 graph::OperationId{static_cast<std::uint32_t>(rng() % 5)},
                                 static_cast<std::uint8_t>(rng() % 2)});
      // A phase with per-iteration patches also run once outside the repeat.
      if (with_repeat && rng() % 3 == 0)
        list.insert(where(), low::tile_work::Exchange{body_phases.front()});
      if (with_repeat) {
        std::vector<low::TileWork> body;
        for (const low::ExchangePhaseId phase : body_phases)
          body.push_back(low::tile_work::Exchange{phase});
        // A copy from and a GELU of the iteration's block.
        body.push_back(fixture.contiguous_copy(argument[tile], spare[tile], 64, 8 * (rng() % 3)));
        if (rng() % 2 == 0)
          body.push_back(fixture.contiguous_copy(spare[tile], argument[tile], 32));
        if (rng() % 2 == 0)
          body.push_back(fixture.gelu(argument[tile], spare[tile]));
        // A repeat inside the body, which must be refused as nested.
        if (rng() % 10 == 0)
          body.push_back(fixture.repeat(Fixture::repeat_on(tile, 1, {}, {})));
        // Mostly 64, matching the block spacing. 6 breaks the spacing, and 0xFFFF0000 overflows.
        static constexpr std::uint32_t STRIDES[] = {64, 64, 64, 64, 64, 64, 64, 6, 0xFFFF0000u};
        std::vector<low::RepeatIterated> iterated{{.inputs = {first[tile], second[tile]},
                                                   .argument = argument[tile],
                                                   .stride_bytes = STRIDES[rng() % 9],
                                                   .alignment = 8}};
        // A second binding: the spare shard iterated in place (stride 0), read through pointer 1.
        if (rng() % 3 == 0) {
          // With stride 0 a single input passes the position check. Stride 2 is refused as not a
          // multiple of 4. The swap changes which binding gets pointer 0.
          iterated.push_back({.inputs = {first[tile]},
                              .argument = spare[tile],
                              .stride_bytes = rng() % 4 == 0 ? 2u : 0u,
                              .alignment = 8});
          if (rng() % 2 == 0)
            std::swap(iterated[0], iterated[1]);
        }
        list.insert(where(), fixture.repeat(Fixture::repeat_on(tile, count, std::move(iterated),
                                                               std::move(body))));
      }
    }
    // Rarely a listed phase the exchange stage did not lower (only without filler tiles, which
    // mirror tile 0's list and need a row for each of its phases).
    if (execution <= tiles && !fixture.phases.empty() && rng() % 10 == 0)
      fixture.phases.erase(fixture.phases.begin() + rng() % fixture.phases.size());
    // Rarely a phase whose per-tile lists stop short of the last tile.
    if (!fixture.phases.empty() && rng() % 12 == 0) {
      auto& physical = fixture.phases[rng() % fixture.phases.size()];
      // Shortening one per-tile list exercises the missing-row refusal, the zero incoming base,
      // the failed diagnosis and the absent patches.
      switch (rng() % 5) {
      case 0:
        physical.active.pop_back();
        break;
      case 1:
        physical.programs.pop_back();
        break;
      case 2:
        physical.incoming_bases.pop_back();
        break;
      case 3:
        physical.activities.pop_back();
        break;
      default:
        physical.repeat_patches.pop_back();
        break;
      }
    }
  }
};

TEST(TileLoweringReference, AgreesOnRandomHandBuiltPrograms) {
  // A fixed seed makes every run draw the same programs. The loop stops after 5 mismatches so that
  // a broken lowering does not flood the log.
  Draw rng(0x72656631);
  int mismatches = 0;
  for (int iteration = 0; iteration < 400 && mismatches < 5; ++iteration) {
    RandomProgram random(rng);
    const Fixture& fixture = random.fixture;
    mismatches +=
        compare(fixture.program, fixture.placement, fixture.phases, fixture.plan, random.base,
                random.execution, random.validate, "iteration " + std::to_string(iteration));
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(TileLoweringReference, AgreesOnRandomMatrixProductsThroughTheGenerator) {
  Draw rng(0x6D6D756C);
  for (int iteration = 0; iteration < 6; ++iteration) {
    // 1, 2, 4 or 8 tiles, with row counts a multiple of the tile count and 64 or 128 columns.
    const auto tiles = static_cast<std::uint16_t>(1u << (rng() % 4));
    const std::uint32_t rows = tiles * (1 + rng() % 4);
    const std::uint32_t columns = 64 * (1 + rng() % 2);
    graph::ComputeGraph graph;
    const graph::ValueId left = graph.host_input("left", {rows, 64}).value();
    const graph::ValueId right = graph.parameter("right", {64, columns}).value();
    const graph::ValueId product = graph.gemm(left, right).value();
    ASSERT_TRUE(graph.set_outputs({product}).has_value());
    const mid::PipelineConfig config =
        mid::PipelineConfig::create(tiles)
            .with_active_tile_counts({tiles})
            .with_input(left, mid::TensorFormat{.precision = mid::precision::F16{},
                                                .layout = mid::Layout::panel_left(64, tiles)})
            .with_input(right,
                        mid::TensorFormat{.precision = mid::precision::F16{},
                                          .layout = mid::Layout::block_major_matrix(64, tiles)});
    // The road up to the exchange stage; the comparison lowers the tile programs itself.
    const auto road =
        tests::take_the_road(graph, config, {.last_stage = tests::RoadStage::LowerExchanges});
    ASSERT_TRUE(road.has_value()) << tests::describe(road.error());
    // Always at least one filler tile, so the inactive mirror is compared on real programs.
    const auto execution = static_cast<std::uint16_t>(tiles + 1 + rng() % 3);
    const std::uint32_t base = tests::EXCHANGE_CODE_BASE + 4 * (rng() % 2);
    EXPECT_EQ(compare(road->low, road->placement, road->exchanges.phases, road->kernels, base,
                      execution, rng() % 2 == 0, "product " + std::to_string(iteration)),
              0);
  }
}

} // namespace
} // namespace tavix_codegen::tile
