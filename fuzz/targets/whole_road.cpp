// Fuzz target: the whole road on small random graphs (matrix products, GELU, head splits, attention
// over keys and values of the queries' length or of their own, a repeat) on 2 to 16 tiles, with the
// inputs' precisions or formats, the planner's beam width, streaming policy and operator candidates
// from the input. The planner may refuse a graph; a stage after it refuses only where its refusal
// is the input's own doing: a kernel the kernel library lacks, a given block-major format whose row
// block is not whole F8 row groups, an F8 head split whose local copies are odd byte counts, an
// exchange-code base whose rows would run into placed data or share a memory element with data
// their phase moves, or a tile whose code outgrows the room the base leaves it; or placement
// running out of a memory class that the planner's memory test, which counts totals, admitted. What
// is placed lies in tile memory; every scheduled phase passes the schedule validator (a phase with
// repeat patches, which the validator does not take, decodes tile by tile); the exchange-code
// region overlaps no placed shard; every emitted tile program's exchange rows lie in it and decode,
// and its code lies in the code region, clear of the rows and of every placed shard.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "exchange_rows.hpp"
#include "fuzz_input.hpp"
#include "tavix_codegen/emit.hpp"
#include "tavix_codegen/exchange/diagnostics/schedule_replay.hpp"
#include "tavix_codegen/exchange/lower_exchanges.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/low/lowering/lowering_error.hpp"
#include "tavix_codegen/low/lowering/shard_geometry.hpp"
#include "tavix_codegen/memory/tile_memory_map.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_codegen/mid/planning/candidates.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/mid/precision.hpp"
#include "tavix_codegen/mid/program.hpp"
#include "tavix_codegen/mid/tensor_type.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_codegen/storage/element_mapping.hpp"
#include "tavix_codegen/storage/storage_error.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_codegen/tile/tile_program_lowering.hpp"
#include "tavix_codegen/tile_program/tile_program.hpp"
#include "tavix_exchange/diagnostic/decoder.hpp"
#include "tavix_exchange/topology.hpp"
#include "tavix_platform/render.hpp"
#include "tile/cases/road.hpp"
#include "tile/cases/stand_in_symbols.hpp"

namespace {

using namespace tavix_codegen;
using tavix_fuzz::check;
using tavix_fuzz::FuzzInput;

// A graph of a few blocks on one activation [1, tokens, width].
class GraphSource {
public:
  explicit GraphSource(FuzzInput& input) : input_(input) {}

  graph::ComputeGraph build() {
    static constexpr std::uint32_t TOKENS[] = {16, 32, 64, 128};
    static constexpr std::uint32_t WIDTHS[] = {32, 64, 128};
    width_ = input_.pick(WIDTHS);
    current_ = *graph_.host_input("input", {1, input_.pick(TOKENS), width_});
    const std::size_t blocks = input_.range<std::size_t>(1, 4);
    for (std::size_t block = 0; block < blocks; ++block) {
      if (!add_block())
        break;
    }
    static_cast<void>(graph_.set_outputs({current_}));
    return std::move(graph_);
  }

private:
  std::string name() { return "weight." + std::to_string(names_++); }

  std::optional<graph::ValueId> product(graph::ValueId left, std::uint32_t columns) {
    const auto weights = graph_.parameter(name(), {width_, columns});
    if (!weights)
      return std::nullopt;
    const auto result = graph_.gemm(left, *weights);
    return result ? std::optional(*result) : std::nullopt;
  }

  bool add_block() {
    switch (input_.byte() % 5) {
    case 0: {
      const std::uint32_t columns = input_.flag() ? width_ : 2 * width_;
      const auto result = product(current_, columns);
      if (!result)
        return false;
      current_ = *result;
      width_ = columns;
      return true;
    }
    case 1: {
      const auto result = graph_.gelu(current_);
      if (result)
        current_ = *result;
      return result.has_value();
    }
    case 2: {
      static constexpr std::uint32_t HEADS[] = {1, 2, 4};
      const std::uint32_t heads = input_.pick(HEADS);
      // Keys and values from the queries' source, or from an input of a length of its own.
      graph::ValueId memory = current_;
      if (input_.flag()) {
        static constexpr std::uint32_t LENGTHS[] = {1, 8, 16, 32, 64, 128, 192};
        const auto source = graph_.host_input(name(), {1, input_.pick(LENGTHS), width_});
        if (!source)
          return false;
        memory = *source;
      }
      std::vector<graph::ValueId> streams;
      for (int stream = 0; stream < 3; ++stream) {
        const auto projected = product(stream == 0 ? current_ : memory, width_);
        if (!projected)
          return false;
        const auto split = graph_.split_heads(*projected, heads);
        if (!split)
          return false;
        streams.push_back(*split);
      }
      const auto attended = graph_.flash_attention_with_options(
          streams[0], streams[1], streams[2], {.causal = input_.flag(), .scale = {}});
      if (attended)
        current_ = *attended;
      // Attention's result has heads for its leading axis: nothing follows it here.
      return false;
    }
    case 3: {
      const std::uint32_t count = input_.range<std::uint32_t>(1, 3);
      std::vector<graph::ValueId> weights;
      for (std::uint32_t index = 0; index < count; ++index)
        weights.push_back(*graph_.parameter(name(), {width_, width_}));
      const auto sequence = graph_.value_sequence(name(), weights);
      if (!sequence)
        return false;
      const auto results =
          graph_.repeat(count, {current_}, {}, {*sequence},
                        [](graph::RegionBuilder& body, const graph::RepeatArguments& arguments)
                            -> std::expected<std::vector<graph::ValueId>, graph::GraphError> {
                          const auto result =
                              body.gemm(arguments.carried.at(0), arguments.iterated.at(0));
                          if (!result)
                            return std::unexpected(result.error());
                          return std::vector{*result};
                        });
      if (results)
        current_ = results->at(0);
      return results.has_value();
    }
    default: {
      const auto split = graph_.split_heads(current_, input_.flag() ? 2 : 4);
      if (split)
        current_ = *split;
      return false;
    }
    }
  }

  FuzzInput& input_;
  graph::ComputeGraph graph_;
  graph::ValueId current_;
  std::uint32_t width_ = 0;
  std::uint32_t names_ = 0;
};

mid::PipelineConfig configuration(FuzzInput& input, const graph::ComputeGraph& graph) {
  const std::uint16_t tiles = input.range<std::uint16_t>(2, 16);
  mid::PipelineConfig config = mid::PipelineConfig::create(tiles);
  // Mostly F16, whose kernels the library has; the others reach the stages before the kernel
  // build plan, which refuses the casts they need.
  static constexpr mid::Precision PRECISIONS[] = {mid::precision::F16{}, mid::precision::F16{},
                                                  mid::precision::F32{}, mid::precision::F8E4M3{}};
  for (const graph::GraphInput& graph_input : graph.inputs()) {
    const mid::Precision precision = input.pick(PRECISIONS);
    switch (input.byte() % 4) {
    case 0: // a format of its own: rows over the tiles, or a block-major matrix
      config = std::move(config).with_input(
          graph_input.value, {.precision = precision,
                              .layout = input.flag() ? mid::Layout::row_sharded(tiles)
                                                     : mid::Layout::block_major_matrix(
                                                           input.flag() ? 16 : 64,
                                                           input.range<std::uint16_t>(1, tiles))});
      break;
    default:
      config = std::move(config).with_automatic_input(graph_input.value, precision);
      break;
    }
  }
  config = std::move(config).with_planning_beam_width(input.range<std::uint64_t>(1, 8));
  config.conversion_streaming = static_cast<mid::ConversionStreamingPolicy>(input.range(0, 2));
  switch (input.byte() % 3) {
  case 0: { // a subset of the default candidates
    std::vector<mid::OperatorCandidate> kept;
    for (const mid::OperatorCandidate& candidate : config.operator_candidates) {
      if (input.byte() % 4 != 0)
        kept.push_back(candidate);
    }
    config.operator_candidates = std::move(kept);
    break;
  }
  case 1: { // the candidates of a few active tile counts
    std::vector<std::uint16_t> counts(input.range<std::size_t>(1, 3));
    for (std::uint16_t& count : counts)
      count = input.range<std::uint16_t>(0, tiles);
    config = std::move(config).with_active_tile_counts(counts);
    break;
  }
  default:
    break;
  }
  return config;
}

// Whether the placed shards leave [start, end) free; an empty region always is.
bool region_clear(const low::LowProgram& program, const place::Placement& placement,
                  std::uint32_t start, std::uint64_t end) {
  if (end <= start)
    return true;
  for (const auto& [shard, address] : placement.shard_addresses) {
    const auto bytes = storage::shard_storage_bytes(program.shards.at(shard.index()));
    if (bytes && *bytes != 0 && address < end && std::uint64_t{address} + *bytes > start)
      return false;
  }
  return true;
}

// Whether tile lowering refuses to store a value in a block-major format given for a graph input
// whose row block is not whole F8 row groups: the value is F8, given so or cast so to share a
// format with an F8 value, and the format holds F16 or F32 only.
bool refuses_given_block_major(const tile::tests::RoadError& refusal,
                               const mid::PipelineConfig& config) {
  const auto* low_refusal = std::get_if<low::LowLoweringError>(&refusal.error);
  const auto* storage_refusal =
      refusal.stage == tile::tests::RoadStage::LowerToTiles && low_refusal != nullptr
          ? std::get_if<low::low_lowering_error::Storage>(low_refusal)
          : nullptr;
  const auto* block =
      storage_refusal != nullptr
          ? std::get_if<storage::storage_error::BlockMajorBlock>(&storage_refusal->error)
          : nullptr;
  if (block == nullptr)
    return false;
  const std::uint32_t f8_row_group =
      mid::precision::panel_micro_dimension(mid::precision::F8E4M3{});
  return std::ranges::any_of(config.inputs, [&](const auto& given) {
    const auto* order = std::get_if<mid::element_order::BlockMajor>(&given.second.layout.order);
    if (order == nullptr || order->order != block->order)
      return false;
    const std::uint16_t row_block =
        std::visit([](const auto& blocks) { return blocks.row_block; }, order->order);
    return row_block % f8_row_group != 0;
  });
}

// Whether `operations`, repeat bodies included, hold one that `matches`.
template <typename Predicate>
bool any_operation(const std::vector<mid::MidOperation>& operations, const Predicate& matches) {
  return std::ranges::any_of(operations, [&](const mid::MidOperation& operation) {
    const auto* repeat = std::get_if<mid::mid_operation_kind::Repeat>(&operation.kind);
    return matches(operation) ||
           (repeat != nullptr && any_operation(repeat->repeat.body.operations, matches));
  });
}

// Whether tile lowering refuses a local copy out of a head split's F8 source or into its F8
// result that no copy routine makes: the split moves its pieces element by element, single bytes
// at F8, and the routines move whole 16-, 32- and 64-bit units.
bool refuses_f8_head_split_copy(const tile::tests::RoadError& refusal,
                                const tile::tests::RoadProducts& before) {
  const auto* tile_refusal = std::get_if<tile::TileLoweringError>(&refusal.error);
  const auto* copy = refusal.stage == tile::tests::RoadStage::LowerTile && tile_refusal != nullptr
                         ? std::get_if<tile::tile_lowering_error::InvalidLocalCopy>(tile_refusal)
                         : nullptr;
  if (copy == nullptr || copy->bytes % 2 == 0)
    return false;
  // Staging between the two holds no value of its own: one end is the source's or the result's.
  const auto split_f8_value = [&](low::LowShardId shard) {
    const auto* value =
        std::get_if<low::shard_definition::Value>(&before.low.shards.at(shard.index()).definition);
    if (value == nullptr ||
        !std::holds_alternative<mid::precision::F8E4M3>(
            before.mid.values.at(value->value.index()).tensor_type.format.precision))
      return false;
    return any_operation(before.mid.operations, [&](const mid::MidOperation& operation) {
      const auto* planned = std::get_if<mid::mid_operation_kind::Operator>(&operation.kind);
      return planned != nullptr &&
             std::holds_alternative<mid::mid_operator::SplitHeads>(planned->op) &&
             (operation.inputs == std::vector{value->value} ||
              operation.results == std::vector{value->value});
    });
  };
  return split_f8_value(copy->source_shard) || split_f8_value(copy->destination_shard);
}

// The products of every stage before the first refusal: the road again, stopped just before the
// stage that refused, so that what was placed and scheduled is still checked. A refusal after the
// planner's must be the input's own doing (a kernel the library lacks, a given format F8 values
// cannot be stored in, F8 values the runtime cannot copy,
// exchange rows that the drawn base puts where data lies, a memory class placement runs out of);
// past a missing kernel, the exchange stage still runs on its own.
std::optional<tile::tests::RoadProducts> road_as_far_as_it_goes(const graph::ComputeGraph& graph,
                                                                const mid::PipelineConfig& config,
                                                                tile::tests::RoadOptions options) {
  using tile::tests::RoadStage;
  auto products = tile::tests::take_the_road(graph, config, options);
  if (products)
    return std::move(*products);
  const tile::tests::RoadError refusal = products.error();
  if (refusal.stage == RoadStage::MidLower)
    return std::nullopt;
  options.last_stage = static_cast<RoadStage>(static_cast<std::uint8_t>(refusal.stage) - 1);
  products = tile::tests::take_the_road(graph, config, options);
  check(products.has_value(), "the road refused at {} once and not the second time",
        tile::tests::stage_call(refusal.stage));
  const auto* kernel_refusal = std::get_if<kernel::KernelAbiError>(&refusal.error);
  const auto* tile_refusal = std::get_if<tile::TileLoweringError>(&refusal.error);
  const bool lacks_kernel =
      kernel_refusal != nullptr &&
      std::holds_alternative<kernel::kernel_abi_error::Unavailable>(*kernel_refusal);
  const bool region_full =
      refusal.stage == RoadStage::CreateTileProgramLowering && tile_refusal != nullptr &&
      std::holds_alternative<tile::tile_lowering_error::ExchangeCodeMemory>(*tile_refusal);
  // Rows clear of every placed shard may still share a memory element with data their phase
  // moves, as a base drawn inside data memory can make them.
  const bool row_meets_data =
      refusal.stage == RoadStage::LowerTile && tile_refusal != nullptr &&
      std::holds_alternative<tile::tile_lowering_error::ExchangeRowDataConflict>(*tile_refusal);
  // The planner adds memory up per class while placement needs each value in one run of it, and
  // leaves out the weight blocks a product receives: placement can run out of a class.
  const auto* placement_refusal = std::get_if<place::PlacementError>(&refusal.error);
  const bool memory_full =
      refusal.stage == RoadStage::Place && placement_refusal != nullptr &&
      std::holds_alternative<place::placement_error::OutOfMemory>(*placement_refusal);
  const auto* code_refusal = std::get_if<CodegenError>(&refusal.error);
  const auto* code_full = refusal.stage == RoadStage::Emit && code_refusal != nullptr
                              ? std::get_if<codegen_error::CodeMemory>(code_refusal)
                              : nullptr;
  check(lacks_kernel || region_full || row_meets_data || code_full != nullptr || memory_full ||
            refuses_given_block_major(refusal, config) ||
            refuses_f8_head_split_copy(refusal, *products),
        "the planner's plan is refused later: {}", tile::tests::describe(refusal));
  if (region_full) {
    const auto& full = std::get<tile::tile_lowering_error::ExchangeCodeMemory>(*tile_refusal);
    const std::uint32_t start = (full.start + 7) & ~std::uint32_t{7};
    check(full.end > tile::EXCHANGE_CODE_MEMORY_LIMIT ||
              !region_clear(products->low, products->placement, start, full.end),
          "rows in [{:#x}, {:#x}) are refused, but no placed shard lies there", start, full.end);
  }
  if (code_full != nullptr) {
    // The refused tile's code, emitted with no limit, really does end past the limit, and the
    // limit lies inside the code region.
    const memory::AddressRange room = products->code_region;
    const auto unbounded = emit(products->tile_programs.at(*refusal.tile),
                                tile::tests::stand_in_symbols(products->kernels), HostProgram{},
                                CodegenOptions{.code_address = room.start});
    std::optional<std::uint64_t> code_end;
    if (unbounded)
      code_end = std::uint64_t{room.start} + unbounded->bytes.size();
    else if (const auto* covering = std::get_if<codegen_error::CodeMemory>(&unbounded.error()))
      code_end = covering->end;
    check(code_full->start == room.start && code_full->limit <= room.end &&
              code_end == code_full->end && code_full->end > code_full->limit,
          "tile {} is refused as {}, for the room [{:#x}, {:#x})", *refusal.tile,
          tavix_platform::render(*code_refusal), room.start, room.end);
  }
  if (lacks_kernel) {
    auto exchanges = exchange::lower_exchanges(products->low, products->placement,
                                               tavix_exchange::Topology::k720(), {});
    check(exchanges.has_value(), "the exchange stage refuses the planner's plan: {}",
          exchanges ? "" : tavix_platform::render(exchanges.error()));
    products->exchanges = std::move(*exchanges);
  }
  return std::move(*products);
}

void check_placement(const low::LowProgram& program, const place::Placement& placement) {
  for (const auto& [shard, address] : placement.shard_addresses) {
    const auto bytes = storage::shard_storage_bytes(program.shards.at(shard.index()));
    check(bytes.has_value(), "placed shard {} has no size", shard.index());
    check(address >= place::TAVIX21_DATA_BASE &&
              std::uint64_t{address} + *bytes <= place::TAVIX21_INTERLEAVED_REGION_LIMIT,
          "shard {} at [{:#x}, {:#x}) leaves tile memory", shard.index(), address,
          std::uint64_t{address} + *bytes);
  }
}

void check_exchanges(const exchange::LoweredExchanges& exchanges) {
  const exchange::ExchangeScheduleSnapshot& snapshot = exchanges.schedule_snapshot;
  check(snapshot.phases.size() == exchanges.phases.size(), "{} snapshot problems for {} phases",
        snapshot.phases.size(), exchanges.phases.size());
  for (std::size_t index = 0; index < exchanges.phases.size(); ++index) {
    const exchange::PhysicalExchangePhase& phase = exchanges.phases[index];
    bool patched = false;
    for (const auto& patches : phase.repeat_patches)
      patched = patched || !patches.empty();
    if (!patched) {
      const auto valid =
          exchange::validate_exchange_schedule(snapshot.tile_count, snapshot.phases[index], phase);
      check(valid.has_value(), "phase {} does not validate: {}", index,
            valid ? "" : tavix_platform::render(valid.error()));
      continue;
    }
    for (std::size_t tile = 0; tile < phase.programs.size(); ++tile) {
      const auto decoded =
          tavix_exchange::diagnostic::diagnose_plan_program(phase.programs[tile], std::nullopt);
      check(decoded.has_value(), "phase {} tile {} does not decode", index, tile);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const graph::ComputeGraph graph = GraphSource(input).build();
  const mid::PipelineConfig config = configuration(input, graph);
  static constexpr std::uint32_t BASES[] = {0x4D000, 0x4D004, 0x50000, 0x586E0, 0x58EE0};
  const std::uint32_t base = input.pick(BASES);
  const auto filler_tiles = input.range<std::uint16_t>(0, 2);
  const std::optional<tile::tests::RoadProducts> products = road_as_far_as_it_goes(
      graph, config,
      {.exchange_code_base = base,
       .execution_tiles = static_cast<std::uint16_t>(config.tile_count + filler_tiles)});
  if (!products)
    return 0;

  // Stages that did not run leave their products empty.
  check_placement(products->low, products->placement);
  check_exchanges(products->exchanges);
  const std::uint32_t start = (base + 7) & ~std::uint32_t{7};
  // The regions exist once tile-program lowering has been created. Every drawn base lies above
  // the code's start and every shard above the data base, so the code region ends at the first of
  // the rows, the lowest shard and standard memory's end.
  if (products->exchange_code_end != 0) {
    check(region_clear(products->low, products->placement, start, products->exchange_code_end),
          "the exchange-code region [{:#x}, {:#x}) overlaps a placed shard", start,
          products->exchange_code_end);
    std::uint32_t first_above = tile::EXCHANGE_CODE_MEMORY_LIMIT;
    if (products->exchange_code_end > start)
      first_above = std::min(first_above, start);
    for (const auto& [shard, address] : products->placement.shard_addresses)
      first_above = std::min(first_above, address);
    check(products->code_region ==
              memory::AddressRange{.start = tile::CODE_BASE, .end = first_above},
          "the code region is [{:#x}, {:#x}), not [{:#x}, {:#x})", products->code_region.start,
          products->code_region.end, tile::CODE_BASE, first_above);
  }
  for (const TileProgram& program : products->tile_programs)
    tavix_fuzz::check_rows(
        program.steps, start, products->exchange_code_end, [](const PlacedExchangeRow& row) {
          const auto decoded =
              tavix_exchange::diagnostic::diagnose_plan_program(row.words, row.address);
          check(decoded.has_value(), "the row at {:#x} does not decode: {}", row.address,
                decoded ? "" : tavix_platform::render(decoded.error()));
        });
  const memory::AddressRange code = products->code_region;
  for (const GeneratedProgram& generated : products->emitted) {
    for (const PlacedExchangeRow& row : generated.exchange_rows)
      check(row.address >= start &&
                std::uint64_t{row.address} + 4 * std::uint64_t{row.words.size()} <=
                    products->exchange_code_end,
            "an emitted row at {:#x} lies outside the region", row.address);
    // Measured against the rows and the shards themselves, not only against the region.
    const std::uint64_t code_end = std::uint64_t{code.start} + generated.bytes.size();
    check(code.start == tile::CODE_BASE && code_end <= code.end,
          "code in [{:#x}, {:#x}) leaves its region [{:#x}, {:#x})", code.start, code_end,
          code.start, code.end);
    for (const PlacedExchangeRow& row : generated.exchange_rows)
      check(code_end <= row.address ||
                std::uint64_t{row.address} + 4 * std::uint64_t{row.words.size()} <= code.start,
            "code in [{:#x}, {:#x}) covers the row at {:#x}", code.start, code_end, row.address);
    check(region_clear(products->low, products->placement, code.start, code_end),
          "code in [{:#x}, {:#x}) covers a placed shard", code.start, code_end);
  }
  return 0;
}
