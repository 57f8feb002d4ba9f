// Times memory placement of a lowered program on the 1472 tiles of a k720 card, with 1 to 8
// pool threads, and reports how tightly it packs: per tile and memory class, the peak address
// span of the placed shards against the most bytes live at any one event.
//
// Tile lowering of whole operators is not built yet, so the program is synthetic but shaped
// like a lowered chain of layers x (matrix product, GELU, matrix product, residual addition):
// row-sharded activations, weight shards that are program inputs, and for every product a few
// steps of (exchange phase multicasting weight blocks into interleaved staging, accumulating
// kernel), as the streamed matrix-product lowering emits them.

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include "support/peak_memory.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/plan.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_platform/invariant.hpp"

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
  SyntheticProgram(std::uint16_t tiles, const Shape& shape) : shape_(shape) {
    program_.tile_count = tiles;
    for (std::uint16_t tile = 0; tile < tiles; ++tile)
      program_.tiles.push_back(low::TileWorkList{.tile = tile, .work = {}});
  }

  low::LowProgram build() {
    auto x = value_shards(shape_.activation_rows, shape_.activation_columns);
    program_.inputs.push_back(input("x", x));
    for (std::uint32_t layer = 0; layer < shape_.layers; ++layer) {
      auto hidden = gemm(x);
      auto activated = gelu(hidden);
      auto projected = gemm(activated);
      x = add(projected, x);
    }
    program_.outputs.push_back(low::LowValue{.value = next_value(), .shards = x});
    return std::move(program_);
  }

private:
  mid::MidValueId next_value() { return mid::MidValueId::from_index(values_++); }

  low::LowShardId shard(std::uint16_t tile, std::uint32_t rows, std::uint32_t columns,
                        mid::MemoryClass memory_class, low::ShardDefinition definition) {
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

  low::LowInput input(const char* name, std::vector<low::LowShardId> shards) {
    return low::LowInput{.name = name,
                         .kind = tavix_codegen::graph::GraphInputKind::Parameter,
                         .value = next_value(),
                         .shards = std::move(shards)};
  }

  low::ShardView view(low::LowShardId id) const {
    return low::ShardView{.shard = id, .extents = program_.shards[id.index()].extents};
  }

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
          const auto destination = static_cast<std::uint16_t>(
              (source + 1 + step * 7 + block * (tiles / shape_.blocks_per_step)) % tiles);
          const low::LowShardId buffer =
              shard(destination, shape_.weight_rows, shape_.weight_columns,
                    mid::MemoryClass::Tavix21Interleaved, low::shard_definition::ExchangeStaging{});
          staging[destination].push_back(buffer);
          transfer.destinations.push_back(view(buffer));
        }
        phase.transfers.push_back(std::move(transfer));
      }
      for (low::TileWorkList& list : program_.tiles)
        list.work.push_back(low::tile_work::Exchange{phase.id});
      program_.exchange_phases.push_back(std::move(phase));

      for (std::uint16_t tile = 0; tile < tiles; ++tile) {
        std::vector<low::LowShardId> inputs{left[tile]};
        inputs.insert(inputs.end(), staging[tile].begin(), staging[tile].end());
        kernel(tile, inputs, output[tile], step_requirements);
      }
    }
    return output;
  }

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
  std::uint32_t values_ = 0;
};

const low::LowProgram& program() {
  static const low::LowProgram built = SyntheticProgram(K720_TILES, Shape{}).build();
  return built;
}

// Per tile and class (standard 0, interleaved 1): the highest placed end above the class's
// base, and the most bytes live at one event. Lifetimes are rederived here from the program's
// plain structure (no repeats or aliases): a shard lives from its first to its last use on its
// tile, inputs from event 0, outputs to the tile's last event.
struct Packing {
  std::vector<std::uint32_t> span[2];
  std::vector<std::uint64_t> live[2];
};

Packing packing(const low::LowProgram& program, const place::Placement& placement) {
  const std::size_t tiles = program.tile_count;
  std::vector<std::uint32_t> first(program.shards.size(), UINT32_MAX);
  std::vector<std::uint32_t> last(program.shards.size(), 0);
  const auto touch = [&](low::LowShardId id, std::uint32_t event) {
    first[id.index()] = std::min(first[id.index()], event);
    last[id.index()] = std::max(last[id.index()], event);
  };
  for (const low::LowInput& input : program.inputs)
    for (const low::LowShardId id : input.shards)
      touch(id, 0);
  // Each phase appears once in every tile's list: the event at which it runs on each tile.
  std::vector<std::vector<std::uint32_t>> phase_events(
      program.tiles.size(), std::vector<std::uint32_t>(program.exchange_phases.size(), 0));
  for (const low::TileWorkList& list : program.tiles) {
    std::uint32_t event = 1;
    for (const low::TileWork step : list.work) {
      if (const auto kernel = step.get_if<low::tile_work::Kernel>()) {
        const low::KernelRun& run = program.kernel_runs[kernel->run.index()];
        for (const low::KernelOperand& operand : run.inputs)
          for (const low::ShardView& view : operand.views)
            touch(view.shard, event);
        touch(run.output.shard, event);
      } else if (const auto exchange = step.get_if<low::tile_work::Exchange>()) {
        phase_events[list.tile][exchange->phase.index()] = event;
      }
      ++event;
    }
    for (const low::LowValue& output : program.outputs)
      for (const low::LowShardId id : output.shards)
        if (program.shards[id.index()].tile == list.tile)
          touch(id, event);
  }
  for (std::size_t phase = 0; phase < program.exchange_phases.size(); ++phase)
    for (const low::LogicalExchange& transfer : program.exchange_phases[phase].transfers) {
      const low::LowShardId source = transfer.source.shard;
      touch(source, phase_events[program.shards[source.index()].tile][phase]);
      for (const low::ShardView& destination : transfer.destinations)
        touch(destination.shard,
              phase_events[program.shards[destination.shard.index()].tile][phase]);
    }

  Packing result;
  std::vector<std::map<std::uint32_t, std::int64_t>> deltas[2];
  for (int memory_class = 0; memory_class < 2; ++memory_class) {
    result.span[memory_class].assign(tiles, 0);
    result.live[memory_class].assign(tiles, 0);
    deltas[memory_class].resize(tiles);
  }
  for (const low::LowShard& shard : program.shards) {
    const auto address = placement.shard_addresses.find(shard.id);
    TAVIX_INVARIANT(address != placement.shard_addresses.end(), "shard {} unplaced",
                    shard.id.index());
    const auto bytes = tavix_codegen::storage::shard_storage_bytes(shard);
    TAVIX_INVARIANT(bytes.has_value(), "shard {} storage", shard.id.index());
    const int memory_class =
        shard.tensor_type.format.layout.memory_class == mid::MemoryClass::Tavix21Interleaved;
    const std::uint32_t base =
        memory_class == 1 ? place::TAVIX21_INTERLEAVED_MEMORY_BASE : place::TAVIX21_DATA_BASE;
    std::uint32_t& span = result.span[memory_class][shard.tile];
    span = std::max(span, address->second + *bytes - base);
    const std::uint32_t begin = first[shard.id.index()] == UINT32_MAX ? 0 : first[shard.id.index()];
    deltas[memory_class][shard.tile][begin] += *bytes;
    deltas[memory_class][shard.tile][last[shard.id.index()] + 1] -= *bytes;
  }
  for (int memory_class = 0; memory_class < 2; ++memory_class)
    for (std::size_t tile = 0; tile < tiles; ++tile) {
      std::int64_t live = 0;
      for (const auto& [event, delta] : deltas[memory_class][tile]) {
        live += delta;
        result.live[memory_class][tile] =
            std::max(result.live[memory_class][tile], static_cast<std::uint64_t>(live));
      }
    }
  return result;
}

void report_packing(benchmark::State& state, const low::LowProgram& program,
                    const place::Placement& placement) {
  const Packing measured = packing(program, placement);
  const char* names[2] = {"standard", "interleaved"};
  for (int memory_class = 0; memory_class < 2; ++memory_class) {
    double worst = 0;
    double total = 0;
    std::uint32_t widest = 0;
    std::uint64_t most_live = 0;
    for (std::size_t tile = 0; tile < program.tile_count; ++tile) {
      const double live = static_cast<double>(measured.live[memory_class][tile]);
      const double ratio =
          live == 0 ? 1.0 : static_cast<double>(measured.span[memory_class][tile]) / live;
      worst = std::max(worst, ratio);
      total += ratio;
      widest = std::max(widest, measured.span[memory_class][tile]);
      most_live = std::max(most_live, measured.live[memory_class][tile]);
    }
    const std::string name = names[memory_class];
    state.counters[name + "_span_max_B"] = widest;
    state.counters[name + "_live_max_B"] = static_cast<double>(most_live);
    state.counters[name + "_span_per_live_mean"] = total / program.tile_count;
    state.counters[name + "_span_per_live_max"] = worst;
  }
}

// The placement with the pool limited to `threads`.
place::Placement place_with_threads(const low::LowProgram& program, std::size_t threads) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  auto placement = place::place(program);
  TAVIX_INVARIANT(placement.has_value(), "placement failed: {}",
                  tavix_platform::render(placement.error()));
  return std::move(*placement);
}

void BM_PlaceTransformerChain(benchmark::State& state) {
  const low::LowProgram& lowered = program();
  const auto threads = static_cast<std::size_t>(state.range(0));
  // The result may not depend on the thread count.
  static const place::Placement single = place_with_threads(lowered, 1);
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  for (auto _ : state) {
    auto placement = place::place(lowered);
    TAVIX_INVARIANT(placement.has_value(), "placement failed");
    benchmark::DoNotOptimize(placement);
    state.PauseTiming();
    TAVIX_INVARIANT(*placement == single, "placement with {} threads differs", threads);
    state.ResumeTiming();
  }
  state.counters["tiles"] = lowered.tile_count;
  state.counters["shards"] = static_cast<double>(lowered.shards.size());
  state.counters["events_per_tile"] = static_cast<double>(lowered.tiles.front().work.size());
  state.counters["phases"] = static_cast<double>(lowered.exchange_phases.size());
  report_packing(state, lowered, single);
  tavix_bench::record_peak_memory(state);
}

BENCHMARK(BM_PlaceTransformerChain)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
