// Times memory placement of lowered programs on the 1472 tiles of a k720 card, with 1 to 8 pool
// threads, and reports how tightly it packs: per tile and memory class, the peak address span of
// the placed shards against the most bytes live at any one event.
//
// Two programs: a transformer block (the planning benchmark's, at its 1472-tile size) planned and
// tile-lowered by the pipeline, once per process, before the first timing (some 20 seconds); and
// a synthetic chain of layers x (matrix product, GELU, matrix product, residual addition), with
// more shards but a tenth of the events per tile: row-sharded activations, weight shards that are
// program inputs, and per product a few steps of (exchange phase multicasting weight blocks into
// interleaved staging, accumulating kernel).
//
// Thread scaling: speedup_vs_1_thread compares a run's mean time with that of the threads:1 run of
// the same program in this process; the machine's load at the time decides how much of it shows.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/peak_memory.hpp"
#include "support/transformer_block.hpp"
#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/low/lowering/lower_to_tiles.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/plan.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/parallel_map.hpp"
#include "tavix_platform/render.hpp"

namespace {

namespace low = tavix_codegen::low;
namespace mid = tavix_codegen::mid;
namespace place = tavix_codegen::place;

constexpr std::uint16_t K720_TILES = 1472;

struct Shape {
  std::uint32_t layers = 8;
  std::uint32_t gemm_steps = 4;
  // Weight blocks each tile receives per step.
  std::uint32_t blocks_per_step = 2;
  std::uint32_t activation_rows = 64;
  std::uint32_t activation_columns = 64;
  std::uint32_t weight_rows = 64;
  std::uint32_t weight_columns = 32;
};

class SyntheticProgram {
public:
  // Creates one empty work list per tile in tile order, so that `program_.tiles[tile]` in `kernel`
  // and the exchange loop in `gemm` reach the list of that very tile.
  SyntheticProgram(std::uint16_t tiles, const Shape& shape) : shape_(shape) {
    program_.tile_count = tiles;
    for (std::uint16_t tile = 0; tile < tiles; ++tile)
      program_.tiles.push_back(low::TileWorkList{.tile = tile, .work = {}});
  }

  // Each layer feeds the previous `x` to the first product and to the residual addition, then
  // replaces `x` with the sum. With the default Shape every tile gets 185 shards: 1 for the input,
  // and per layer 10 for each of two products (weights, output, 8 staging buffers), 2 for GELU
  // (output, scratch) and 1 for the addition. Every tile also gets 152 work items. `program_` is
  // moved out, so call build once per object.
  low::LowProgram build() {
    auto x = value_shards(shape_.activation_rows, shape_.activation_columns);
    program_.inputs.push_back(input("x", x));
    for (std::uint32_t layer = 0; layer < shape_.layers; ++layer) {
      auto hidden = gemm(x);
      auto activated = gelu(hidden);
      auto projected = gemm(activated);
      x = add(projected, x);
    }
    // The output takes a fresh value id but reuses the shards of the last sum. It adds no new
    // storage.
    program_.outputs.push_back(low::LowValue{.value = next_value(), .shards = x});
    return std::move(program_);
  }

private:
  // Value ids run 0, 1, 2, … in the order of the calls. `value_shards`, `input` and the output in
  // `build` each take one.
  mid::MidValueId next_value() { return mid::MidValueId::from_index(values_++); }

  // Appends the shard and returns an id equal to its index in `program_.shards`, which `view`
  // relies on. The tensor type describes the whole row-sharded tensor, while the extents cover
  // only this tile's piece without padding. For example, 64 rows on 1472 tiles give a tensor of
  // 94208 rows with extents 0..64.
  low::LowShardId shard(std::uint16_t tile, std::uint32_t rows, std::uint32_t columns,
                        mid::MemoryClass memory_class, low::ShardDefinition definition) {
    // The row-sharded layout is created first and its memory class is overwritten afterwards. Only
    // that field tells standard shards from interleaved staging.
    mid::Layout layout = mid::Layout::row_sharded(program_.tile_count);
    layout.memory_class = memory_class;
    const auto id = low::LowShardId::from_index(static_cast<std::uint32_t>(program_.shards.size()));
    program_.shards.push_back(low::LowShard{
        .id = id,
        .tile = tile,
        .tensor_type = mid::TensorType::create(
            tavix_codegen::graph::TensorShape{rows * program_.tile_count, columns},
            mid::precision::F16{}, layout),
        .extents = {{.axis = 0, .start = 0, .logical_end = rows, .physical_end = rows},
                    {.axis = 1, .start = 0, .logical_end = columns, .physical_end = columns}},
        .definition = std::move(definition),
    });
    return id;
  }

  // One canonical standard shard per tile, in tile order.
  std::vector<low::LowShardId> value_shards(std::uint32_t rows, std::uint32_t columns) {
    const mid::MidValueId value = next_value();
    std::vector<low::LowShardId> shards;
    for (std::uint16_t tile = 0; tile < program_.tile_count; ++tile)
      shards.push_back(shard(tile, rows, columns, mid::MemoryClass::Tavix21Standard,
                             low::shard_definition::Value{value}));
    return shards;
  }

  // Registers the shards as a parameter input under a value id of its own, separate from any id
  // the shards' Value definitions carry.
  low::LowInput input(const char* name, std::vector<low::LowShardId> shards) {
    return low::LowInput{.name = name,
                         .kind = tavix_codegen::graph::GraphInputKind::Parameter,
                         .value = next_value(),
                         .shards = std::move(shards)};
  }

  // The view always spans the shard's full extents, as recorded when the shard was made.
  low::ShardView view(low::LowShardId id) const {
    return low::ShardView{.shard = id, .extents = program_.shards[id.index()].extents};
  }

  // Each run is recorded with the GELU kernel spec, whichever step of the chain it stands for.
  // Only the operands, the output and the requirements set products, GELU and additions apart. The
  // work item refers to the run by its index, the last one after the push.
  void kernel(std::uint16_t tile, const std::vector<low::LowShardId>& inputs,
              low::LowShardId output, const low::KernelRequirements& requirements) {
    std::vector<low::KernelOperand> operands;
    for (const low::LowShardId input : inputs)
      operands.push_back(low::KernelOperand{.views = {view(input)}});
    program_.kernel_runs.push_back(low::KernelRun::create(
        low::WorkProvenance{
            .operation = {}, .value = {}, .reason = low::work_reason::OperatorKernel{}},
        low::tile_kernel::Planned{mid::tile_kernel_spec::Gelu{}}, std::move(operands), view(output),
        requirements));
    program_.tiles[tile].work.push_back(low::tile_work::Kernel{
        low::KernelRunId::from_index(static_cast<std::uint32_t>(program_.kernel_runs.size() - 1))});
  }

  // One operand requirement, 16-byte alignment plus `tail` access-tail bytes, is copied for each
  // input and for the output. The output is fresh and not aliased.
  static low::KernelRequirements requirements(std::size_t inputs, std::uint32_t tail) {
    mid::OperandRequirement operand;
    operand.alignment = 16;
    operand.access_tail_bytes = tail;
    return low::kernel_requirements::Operator{
        mid::OperatorRequirements{.inputs = std::vector<mid::OperandRequirement>(inputs, operand),
                                  .output = operand,
                                  .output_aliasing = mid::output_aliasing::Fresh{},
                                  .memory_relations = {}}};
  }

  // The weights are one shard per tile, each declared as a program input. One output shard per
  // tile is made once, and every step's kernel writes that same shard. With the defaults each
  // step's kernel has 1 + 2 = 3 inputs and a 32-byte tail.
  std::vector<low::LowShardId> gemm(const std::vector<low::LowShardId>& left) {
    const std::uint16_t tiles = program_.tile_count;
    std::vector<low::LowShardId> weights;
    for (std::uint16_t tile = 0; tile < tiles; ++tile)
      weights.push_back(shard(tile, shape_.weight_rows, shape_.weight_columns,
                              mid::MemoryClass::Tavix21Standard, low::shard_definition::Value{}));
    program_.inputs.push_back(input("weights", weights));
    const auto output = value_shards(shape_.activation_rows, shape_.activation_columns);
    const auto step_requirements = requirements(1 + shape_.blocks_per_step, 32);

    for (std::uint32_t step = 0; step < shape_.gemm_steps; ++step) {
      // Every tile multicasts its weight block to the tiles that need it in this step.
      std::vector<std::vector<low::LowShardId>> staging(tiles);
      // The phase id is the index the phase will have once it is pushed below.
      low::ExchangePhase phase{.id = low::ExchangePhaseId::from_index(
                                   static_cast<std::uint32_t>(program_.exchange_phases.size())),
                               .provenance = {.operation = {},
                                              .value = {},
                                              .reason = low::work_reason::OperatorInput{1}},
                               .transfers = {}};
      for (std::uint16_t source = 0; source < tiles; ++source) {
        low::LogicalExchange transfer{
            .source = view(weights[source]), .destinations = {}, .order = {}};
        for (std::uint32_t block = 0; block < shape_.blocks_per_step; ++block) {
          // For each block the mapping from source to destination is a shift modulo the tile
          // count, so each tile receives exactly `blocks_per_step` blocks per step. With 1472
          // tiles and 2 blocks the stride is 736: in step 0 source 0 sends to tiles 1 and 737, and
          // in step 1 to tiles 8 and 744. A source never sends to itself here.
          const auto destination = static_cast<std::uint16_t>(
              (source + 1 + step * 7 + block * (tiles / shape_.blocks_per_step)) % tiles);
          // The staging buffer lives on the destination tile in interleaved memory. Each step
          // makes new buffers, so no buffer is shared between steps.
          const low::LowShardId buffer =
              shard(destination, shape_.weight_rows, shape_.weight_columns,
                    mid::MemoryClass::Tavix21Interleaved, low::shard_definition::ExchangeStaging{});
          staging[destination].push_back(buffer);
          transfer.destinations.push_back(view(buffer));
        }
        phase.transfers.push_back(std::move(transfer));
      }
      // Every tile lists the exchange before its kernel for the step, including tiles that take no
      // part in a transfer.
      for (low::TileWorkList& list : program_.tiles)
        list.work.push_back(low::tile_work::Exchange{phase.id});
      program_.exchange_phases.push_back(std::move(phase));

      // The kernel reads the tile's activation shard and the blocks staged for it in this step.
      // The local weight shard is used only as a transfer source.
      for (std::uint16_t tile = 0; tile < tiles; ++tile) {
        std::vector<low::LowShardId> inputs{left[tile]};
        inputs.insert(inputs.end(), staging[tile].begin(), staging[tile].end());
        kernel(tile, inputs, output[tile], step_requirements);
      }
    }
    return output;
  }

  // With the defaults the scratch shard is 16 × 64. The first kernel fills it from the input, and
  // the second reads the input and the scratch to write the output.
  std::vector<low::LowShardId> gelu(const std::vector<low::LowShardId>& input_shards) {
    const auto output = value_shards(shape_.activation_rows, shape_.activation_columns);
    for (std::uint16_t tile = 0; tile < program_.tile_count; ++tile) {
      const low::LowShardId scratch =
          shard(tile, shape_.activation_rows / 4, shape_.activation_columns,
                mid::MemoryClass::Tavix21Standard, low::shard_definition::Staging{});
      kernel(tile, {input_shards[tile]}, scratch, requirements(1, 0));
      kernel(tile, {input_shards[tile], scratch}, output[tile], requirements(2, 0));
    }
    return output;
  }

  std::vector<low::LowShardId> add(const std::vector<low::LowShardId>& left,
                                   const std::vector<low::LowShardId>& right) {
    const auto output = value_shards(shape_.activation_rows, shape_.activation_columns);
    for (std::uint16_t tile = 0; tile < program_.tile_count; ++tile)
      kernel(tile, {left[tile], right[tile]}, output[tile], requirements(2, 0));
    return output;
  }

  Shape shape_;
  low::LowProgram program_;
  // Counter behind `next_value`.
  std::uint32_t values_ = 0;
};

// The transformer block planned and tile-lowered with every input automatic in F16; the seconds
// each stage took.
struct LoweredBlock {
  low::LowProgram program;
  double planning_seconds = 0;
  double tile_lowering_seconds = 0;
};

// Wall-clock seconds from `start`, on the monotonic clock.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every graph input is made automatic F16 before planning. The stopwatch restarts between planning
// and tile lowering, so each figure covers one stage only. Any failure stops through the invariant
// rather than skipping the benchmark.
LoweredBlock lower_block(std::uint16_t tiles) {
  const tavix_codegen::graph::ComputeGraph block =
      tavix_bench::transformer_block(tavix_bench::block_shape(tiles));
  mid::PipelineConfig config = mid::PipelineConfig::create(tiles);
  for (const tavix_codegen::graph::GraphInput& input : block.inputs())
    config = std::move(config).with_automatic_input(input.value, mid::precision::F16{});
  LoweredBlock lowered;
  auto start = std::chrono::steady_clock::now();
  const auto planned = mid::lower(block, config, tavix_codegen::cost::Tavix21CostModel{});
  TAVIX_INVARIANT(planned.has_value(), "planning failed: {}",
                  tavix_platform::render(planned.error()));
  lowered.planning_seconds = seconds_since(start);
  start = std::chrono::steady_clock::now();
  auto program = low::lower_to_tiles(*planned, config);
  TAVIX_INVARIANT(program.has_value(), "tile lowering failed: {}",
                  tavix_platform::render(program.error()));
  lowered.tile_lowering_seconds = seconds_since(start);
  lowered.program = std::move(*program);
  return lowered;
}

// A function-local static, so the block is planned and lowered on the first call only. Later runs
// of any thread count reuse the same program.
const LoweredBlock& lowered_block() {
  static const LoweredBlock built = lower_block(K720_TILES);
  return built;
}

const low::LowProgram& synthetic_program() {
  // Built once on first use from the default Shape; the builder is a temporary, so its single
  // `build` call is the only one.
  static const low::LowProgram built = SyntheticProgram(K720_TILES, Shape{}).build();
  return built;
}

// The liveness lower bound, derived here independently of placement: a shard is used at the
// events of the work that names it (events counted per tile from 1, inputs at 0, outputs at the
// tile's last event, a repeat's bindings over its whole run); shards that share storage (aliases,
// repeat bindings) form one group that lives from its first to its last use and needs the bytes of
// its largest member. Shards that nothing uses and that hold no data need nothing.
class Liveness {
public:
  // The order of steps matters: the alias joins come first, then the inputs at event 0, then the
  // walk of each tile. The walk fills `phase_events_` and joins repeat bindings, so the exchange
  // pass can only follow it. After a walk `event` is one past the tile's last work item: with 152
  // items the outputs are touched at event 153.
  explicit Liveness(const low::LowProgram& program)
      : program_(program), parent_(program.shards.size()),
        first_(program.shards.size(), UINT32_MAX), last_(program.shards.size(), 0),
        phase_events_(program.tiles.size()) {
    // Each shard starts as its own group root.
    std::iota(parent_.begin(), parent_.end(), 0u);
    for (const low::LowShard& shard : program.shards) {
      if (const auto* alias = std::get_if<low::shard_definition::Alias>(&shard.definition))
        join(shard.id, alias->target);
      if (const auto* alias = std::get_if<low::shard_definition::WritableAlias>(&shard.definition))
        join(shard.id, alias->target);
    }
    for (const low::LowInput& input : program.inputs)
      for (const low::LowShardId id : input.shards)
        touch(id, 0);
    for (const low::TileWorkList& list : program.tiles) {
      std::uint32_t event = 1;
      walk(list, list.tile, event);
      for (const low::LowValue& output : program.outputs)
        for (const low::LowShardId id : output.shards)
          if (program.shards[id.index()].tile == list.tile)
            touch(id, event);
    }
    // Each transfer once, at the events its phase runs on the source's and destinations' tiles.
    for (std::size_t phase = 0; phase < program.exchange_phases.size(); ++phase)
      for (const low::LogicalExchange& transfer : program.exchange_phases[phase].transfers) {
        touch_at_phase(transfer.source.shard, phase);
        for (const low::ShardView& destination : transfer.destinations)
          touch_at_phase(destination.shard, phase);
      }
    // A shard still untouched and not Unmaterialized is taken as live at event 0 only.
    for (const low::LowShard& shard : program.shards)
      if (first_[shard.id.index()] == UINT32_MAX &&
          !std::holds_alternative<low::shard_definition::Unmaterialized>(shard.definition))
        touch(shard.id, 0);
  }

  // Per tile: the most bytes of `memory_class` live at one event.
  std::vector<std::uint64_t> peak_live_bytes(mid::MemoryClass memory_class) {
    std::vector<std::uint32_t> group_first(parent_.size(), UINT32_MAX);
    std::vector<std::uint32_t> group_last(parent_.size(), 0);
    std::vector<std::uint32_t> group_bytes(parent_.size(), 0);
    for (const low::LowShard& shard : program_.shards) {
      const std::uint32_t index = shard.id.index();
      const std::uint32_t root = find(index);
      if (first_[index] != UINT32_MAX) {
        group_first[root] = std::min(group_first[root], first_[index]);
        group_last[root] = std::max(group_last[root], last_[index]);
      }
      const auto bytes = tavix_codegen::storage::shard_storage_bytes(shard);
      TAVIX_INVARIANT(bytes.has_value(), "shard {} storage", index);
      group_bytes[root] = std::max(group_bytes[root], *bytes);
    }
    std::vector<std::map<std::uint32_t, std::int64_t>> deltas(program_.tile_count);
    for (const low::LowShard& shard : program_.shards) {
      const std::uint32_t index = shard.id.index();
      // Only roots are charged, and they are charged to the root shard's tile and memory class.
      // Groups with no touched member are skipped.
      if (find(index) != index || group_first[index] == UINT32_MAX ||
          shard.tensor_type.format.layout.memory_class != memory_class)
        continue;
      deltas[shard.tile][group_first[index]] += group_bytes[index];
      deltas[shard.tile][group_last[index] + 1] -= group_bytes[index];
    }
    std::vector<std::uint64_t> peaks(program_.tile_count, 0);
    for (std::size_t tile = 0; tile < deltas.size(); ++tile) {
      std::int64_t live = 0;
      for (const auto& [event, delta] : deltas[tile]) {
        live += delta;
        peaks[tile] = std::max(peaks[tile], static_cast<std::uint64_t>(live));
      }
    }
    return peaks;
  }

private:
  // Path halving: each node visited is pointed at its grandparent, which shortens later lookups
  // without changing any root. This mutation is why the queries are not const.
  std::uint32_t find(std::uint32_t index) {
    while (parent_[index] != index)
      index = parent_[index] = parent_[parent_[index]];
    return index;
  }

  // Hangs the right root under the left root. If both already share a root, the assignment changes
  // nothing.
  void join(low::LowShardId left, low::LowShardId right) {
    parent_[find(right.index())] = find(left.index());
  }

  // `first_` starts at UINT32_MAX and `last_` at 0, so the first touch sets both to `event`.
  void touch(low::LowShardId id, std::uint32_t event) {
    first_[id.index()] = std::min(first_[id.index()], event);
    last_[id.index()] = std::max(last_[id.index()], event);
  }

  // Looks up the events of the shard's own tile only. If that tile never ran the phase, the shard
  // is left untouched. Touching both the first and the last event stretches the shard over every
  // run of a phase repeated inside a repeat body.
  void touch_at_phase(low::LowShardId id, std::size_t phase) {
    const auto& events = phase_events_[program_.shards[id.index()].tile];
    const auto found = events.find(static_cast<std::uint32_t>(phase));
    if (found == events.end())
      return;
    touch(id, found->second.first);
    touch(id, found->second.second);
  }

  // Carried shards (initial, argument, yielded, result) become one group, and so do an invariant's
  // input and argument. Iterated inputs and arguments are listed but not joined, so each keeps its
  // own group.
  std::vector<low::LowShardId> bindings(const low::RepeatRun& run) {
    std::vector<low::LowShardId> shards;
    for (const low::RepeatCarried& carried : run.carried) {
      shards.insert(shards.end(),
                    {carried.initial, carried.argument, carried.yielded, carried.result});
      join(carried.initial, carried.argument);
      join(carried.initial, carried.yielded);
      join(carried.initial, carried.result);
    }
    for (const low::RepeatInvariant& invariant : run.invariants) {
      shards.insert(shards.end(), {invariant.input, invariant.argument});
      join(invariant.input, invariant.argument);
    }
    for (const low::RepeatIterated& iterated : run.iterated) {
      shards.insert(shards.end(), iterated.inputs.begin(), iterated.inputs.end());
      shards.push_back(iterated.argument);
    }
    return shards;
  }

  // Each work item takes one event. A repeat at event e touches its bindings at e, walks its body
  // once from e + 1, and touches them again one past the body. Example: at event 5 with a two-step
  // body, the body runs at 6 and 7, the bindings are touched at 8 and the next item gets 9.
  void walk(const low::TileWorkList& list, std::uint16_t tile, std::uint32_t& event) {
    for (const low::TileWorkRef step : program_.work(list)) {
      if (const auto* kernel = std::get_if<low::tile_work_ref::Kernel>(&step)) {
        for (const low::KernelOperand& operand : kernel->run.inputs)
          for (const low::ShardView& view : operand.views)
            touch(view.shard, event);
        touch(kernel->run.output.shard, event);
      } else if (const auto* copy = std::get_if<low::tile_work_ref::LocalCopy>(&step)) {
        touch(copy->copy.source, event);
        touch(copy->copy.destination, event);
      } else if (const auto* exchange = std::get_if<low::tile_work_ref::Exchange>(&step)) {
        // A phase inside a repeat body runs at several events.
        phase_events_[tile]
            .try_emplace(exchange->phase.index(), event, event)
            .first->second.second = event;
      } else if (const auto* repeat = std::get_if<low::tile_work_ref::Repeat>(&step)) {
        const std::vector<low::LowShardId> shards = bindings(repeat->run);
        for (const low::LowShardId id : shards)
          touch(id, event);
        ++event;
        walk(repeat->run.body, tile, event);
        for (const low::LowShardId id : shards)
          touch(id, event);
      }
      ++event;
    }
  }

  // Held by reference, so the program must outlive this object.
  const low::LowProgram& program_;
  // Union-find parents over shard indices.
  std::vector<std::uint32_t> parent_;
  // First and last event of each shard, stored by index.
  std::vector<std::uint32_t> first_;
  std::vector<std::uint32_t> last_;
  // Per tile: phase → (first, last) event at which the tile runs it.
  std::vector<std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>> phase_events_;
};

// Per tile and class: the peak address span (the highest placed end above the class's base)
// against the liveness lower bound; the worst and mean ratio over the tiles that hold that class.
void report_packing(benchmark::State& state, const low::LowProgram& program,
                    const place::Placement& placement) {
  // One liveness analysis serves both memory classes. Each `peak_live_bytes` call redoes the
  // grouping for its class.
  Liveness liveness(program);
  const mid::MemoryClass classes[2] = {mid::MemoryClass::Tavix21Standard,
                                       mid::MemoryClass::Tavix21Interleaved};
  const char* names[2] = {"standard", "interleaved"};
  for (int position = 0; position < 2; ++position) {
    // The span is measured from the base of the class, so a tile whose shards start at the base
    // and end 12288 bytes later has a span of 12288. Against 8192 live bytes that gives a ratio of
    // 1.5.
    const std::uint32_t base =
        position == 1 ? place::TAVIX21_INTERLEAVED_MEMORY_BASE : place::TAVIX21_DATA_BASE;
    std::vector<std::uint32_t> span(program.tile_count, 0);
    for (const auto& [id, address] : placement.shard_addresses) {
      const low::LowShard& shard = program.shards[id.index()];
      if (shard.tensor_type.format.layout.memory_class != classes[position])
        continue;
      const auto bytes = tavix_codegen::storage::shard_storage_bytes(shard);
      TAVIX_INVARIANT(bytes.has_value(), "shard {} storage", id.index());
      span[shard.tile] = std::max(span[shard.tile], address + *bytes - base);
    }
    const std::vector<std::uint64_t> live = liveness.peak_live_bytes(classes[position]);
    double worst = 0;
    double total = 0;
    std::size_t holding = 0;
    for (std::size_t tile = 0; tile < program.tile_count; ++tile) {
      // Tiles with no live bytes of this class are left out of the worst and mean ratio. They
      // still count in `span_max` and `live_max`.
      if (live[tile] == 0)
        continue;
      const double ratio = static_cast<double>(span[tile]) / static_cast<double>(live[tile]);
      worst = std::max(worst, ratio);
      total += ratio;
      ++holding;
    }
    const std::string name = names[position];
    state.counters[name + "_span_max_B"] = *std::ranges::max_element(span);
    state.counters[name + "_live_max_B"] = static_cast<double>(*std::ranges::max_element(live));
    state.counters[name + "_span_per_live_mean"] =
        holding == 0 ? 0.0 : total / static_cast<double>(holding);
    state.counters[name + "_span_per_live_max"] = worst;
  }
}

// Stops with the rendered error when placement fails; otherwise moves the placement out.
place::Placement placed(const low::LowProgram& program) {
  auto placement = place::place(program);
  TAVIX_INVARIANT(placement.has_value(), "placement failed: {}",
                  tavix_platform::render(placement.error()));
  return std::move(*placement);
}

// Times placement of `program` with the pool limited to the run's thread count; checks that the
// result is the one-thread result and reports the packing of that result.
void time_placement(benchmark::State& state, const low::LowProgram& program,
                    double& single_thread_seconds) {
  // The one-thread reference placement is redone untimed for every run. The own stopwatch times
  // only the placement calls under the pool limit, and the mean divides by the iteration count.
  // The last timed result must equal the reference, so placement has to give the same result at
  // every thread count.
  const auto threads = static_cast<std::size_t>(state.range(0));
  place::Placement single;
  tavix_platform::with_pool_threads(1, [&] { single = placed(program); });
  std::optional<place::Placement> last;
  double total_seconds = 0;
  tavix_platform::with_pool_threads(threads, [&] {
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      last = placed(program);
      total_seconds += seconds_since(start);
      benchmark::DoNotOptimize(last);
    }
  });
  TAVIX_INVARIANT(last == single, "placement with {} threads differs", threads);
  const double mean_seconds = total_seconds / static_cast<double>(state.iterations());
  // Only the threads:1 run sets the reference time, held in a static of the calling benchmark.
  // Registered first, it runs before the others. If it did not run, the reference stays 0 and no
  // speedup counter is written.
  if (threads == 1)
    single_thread_seconds = mean_seconds;
  if (single_thread_seconds > 0)
    state.counters["speedup_vs_1_thread"] = single_thread_seconds / mean_seconds;
  state.counters["tiles"] = program.tile_count;
  state.counters["shards"] = static_cast<double>(program.shards.size());
  state.counters["placed_shards"] = static_cast<double>(single.shard_addresses.size());
  // Counts top-level work items, so a repeat counts as one item, whatever its body holds.
  state.counters["max_events_per_tile"] =
      static_cast<double>(std::ranges::max(program.tiles, {}, [](const low::TileWorkList& list) {
                            return list.work.size();
                          }).work.size());
  state.counters["phases"] = static_cast<double>(program.exchange_phases.size());
  report_packing(state, program, single);
  tavix_bench::record_peak_memory(state);
}

void BM_PlaceTransformerBlock(benchmark::State& state) {
  // Shared by all thread counts of this benchmark and separate from the synthetic chain's
  // reference.
  static double single_thread_seconds = 0;
  const LoweredBlock& block = lowered_block();
  time_placement(state, block.program, single_thread_seconds);
  // These come from the one build done on first use, so every run reports the same figures.
  state.counters["planning_s"] = block.planning_seconds;
  state.counters["tile_lowering_s"] = block.tile_lowering_seconds;
}

// Real time, so that work done on the pool's threads is included in the reported times.
BENCHMARK(BM_PlaceTransformerBlock)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PlaceSyntheticChain(benchmark::State& state) {
  static double single_thread_seconds = 0;
  time_placement(state, synthetic_program(), single_thread_seconds);
}

BENCHMARK(BM_PlaceSyntheticChain)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
