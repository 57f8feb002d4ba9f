// The whole road, and the digest that compares two of its runs.
#include "tile/cases/road.hpp"

#include <cstddef>
#include <optional>
#include <ranges>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "tavix_codegen/cost/tavix21_cost_model.hpp"
#include "tavix_codegen/exchange/lower_exchanges.hpp"
#include "tavix_codegen/graph/compute_graph.hpp"
#include "tavix_codegen/low/lowering/lower_to_tiles.hpp"
#include "tavix_codegen/mid/lowering/lower.hpp"
#include "tavix_codegen/mid/planning/pipeline_config.hpp"
#include "tavix_codegen/tile/tile_program_lowering.hpp"
#include "tavix_exchange/topology.hpp"
#include "tavix_platform/parallel_map.hpp"
#include "tavix_platform/render.hpp"
#include "tile/cases/stand_in_symbols.hpp"

namespace tavix_codegen::tile::tests {

namespace {

// Tells std::optional apart from other types; Road::stage uses it to emplace a product rather than
// assign it, and Digest uses it to add a presence flag.
template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};

// One run of the road: takes the stages one at a time and keeps the first error.
class Road {
public:
  // Only a reference to the options is kept, so the options must outlive the Road; in
  // take_the_road they are the caller's parameter and do.
  explicit Road(const RoadOptions& options) : options_(options) {}

  // Runs one stage and stores its product; true when the road goes on after it.
  template <typename Product, typename Call>
  bool stage(RoadStage stage, Product& product, Call&& call) {
    // The hooks bracket only the call itself, not the recording of its error or the move of its
    // product.
    begin(stage);
    auto result = call();
    end(stage);
    // On failure the error is wrapped in the RoadStageError alternative of the call's own error
    // type, with no tile, and the product is left as it was.
    if (!result) {
      using Error = typename decltype(result)::error_type;
      error_ =
          RoadError{.stage = stage,
                    .tile = std::nullopt,
                    .error = RoadStageError(std::in_place_type<Error>, std::move(result).error())};
      return false;
    }
    // The tile-program lowering is held in a std::optional and is filled by emplace; every other
    // product is assigned.
    if constexpr (IsOptional<Product>::value)
      product.emplace(std::move(*result));
    else
      product = std::move(*result);
    // Returning false at the last stage, as well as on error, is what halts the && chain in
    // take_the_road. With last_stage Place, MidLower and LowerToTiles return true and Place
    // returns false, so no later call runs while error() stays empty.
    return stage != options_.last_stage;
  }

  // Runs a stage of one call per tile on the shared pool, products in tile order.
  template <typename Product, typename Call>
  bool tiles(RoadStage stage, std::vector<Product>& products, std::uint16_t count, Call&& call) {
    using Error = typename std::invoke_result_t<Call&, std::uint16_t>::error_type;
    // One begin and one end for the whole stage, not one pair per tile.
    begin(stage);
    auto result = tavix_platform::parallel_map_range(
        count, [&](std::size_t index) -> std::expected<Product, std::pair<std::uint16_t, Error>> {
          // The index comes from a uint16 count, so this narrowing cast loses no bits.
          const auto tile = static_cast<std::uint16_t>(index);
          auto each = call(tile);
          if (!each)
            return std::unexpected(std::pair{tile, std::move(each).error()});
          return std::move(*each);
        });
    end(stage);
    if (!result) {
      auto [tile, error] = std::move(result).error();
      error_ = RoadError{.stage = stage,
                         .tile = tile,
                         .error = RoadStageError(std::in_place_type<Error>, std::move(error))};
      return false;
    }
    // The products are replaced only when every tile succeeded.
    products = std::move(*result);
    return stage != options_.last_stage;
  }

  // Empty both on full success and when the road stopped at last_stage; take_the_road relies on
  // this to tell a failure from an early stop.
  [[nodiscard]] const std::optional<RoadError>& error() const { return error_; }

private:
  void begin(RoadStage stage) const {
    if (options_.hook.before)
      options_.hook.before(stage);
  }
  void end(RoadStage stage) const {
    if (options_.hook.after)
      options_.hook.after(stage);
  }

  const RoadOptions& options_;
  // Holds one failure only, because the chain stops at the first false.
  std::optional<RoadError> error_;
};

} // namespace

std::string_view stage_call(RoadStage stage) {
  switch (stage) {
  case RoadStage::MidLower:
    return "mid::lower";
  case RoadStage::LowerToTiles:
    return "low::lower_to_tiles";
  case RoadStage::Place:
    return "place::place";
  case RoadStage::KernelBuildPlan:
    return "kernel::KernelBuildPlan::from_program";
  case RoadStage::LowerExchanges:
    return "exchange::lower_exchanges";
  case RoadStage::CreateTileProgramLowering:
    return "tile::TileProgramLowering::create";
  case RoadStage::LowerTile:
    return "lower_tile";
  case RoadStage::Emit:
    return "emit";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

std::string describe(const RoadError& error) {
  // Only per-tile failures carry a tile. LowerTile failing on tile 3 reads "lower_tile on tile 3
  // failed: ...", while a Place failure has no tile part.
  const std::string at_tile = error.tile ? fmt::format(" on tile {}", *error.tile) : "";
  return fmt::format("{}{} failed: {}", stage_call(error.stage), at_tile,
                     tavix_platform::render(error.error));
}

[[nodiscard]] std::expected<RoadProducts, RoadError>
take_the_road(const graph::ComputeGraph& graph, const mid::PipelineConfig& config,
              const RoadOptions& options) {
  // Products start default-constructed, and those of stages that never run stay that way.
  RoadProducts products;
  Road road(options);
  // The lowering refers to the products above it, so it stays here rather than in the record.
  std::optional<TileProgramLowering> lowering;
  // Evaluated lazily because products.low.tile_count is known only after LowerToTiles. With
  // execution_tiles 0 and 16 low tiles it yields 16; with execution_tiles 20 it yields 20.
  const auto execution_tiles = [&] {
    return options.execution_tiles != 0 ? options.execution_tiles : products.low.tile_count;
  };

  // Each stage reads the products of the ones before it, so && both orders the calls and skips all
  // that follow the first false. The execution_tiles() arguments of the per-tile stages are
  // evaluated only when the chain reaches them, after products.low is filled.
  road.stage(RoadStage::MidLower, products.mid,
             [&] { return mid::lower(graph, config, cost::Tavix21CostModel{}); }) &&
      road.stage(RoadStage::LowerToTiles, products.low,
                 [&] { return low::lower_to_tiles(products.mid, config); }) &&
      road.stage(RoadStage::Place, products.placement,
                 [&] { return place::place(products.low); }) &&
      road.stage(RoadStage::KernelBuildPlan, products.kernels,
                 [&] { return kernel::KernelBuildPlan::from_program(products.low); }) &&
      road.stage(RoadStage::LowerExchanges, products.exchanges,
                 [&] {
                   return exchange::lower_exchanges(products.low, products.placement,
                                                    tavix_exchange::Topology::k720(),
                                                    exchange::ExchangeLoweringOptions{});
                 }) &&
      road.stage(RoadStage::CreateTileProgramLowering, lowering,
                 [&] {
                   // The same execution_tiles() count goes to the lowering and to both per-tile
                   // stages, so lower_tile and emit are asked for exactly the tiles the lowering
                   // was created for.
                   return TileProgramLowering::create(products.low, products.placement,
                                                      products.exchanges.phases, products.kernels,
                                                      options.exchange_code_base, execution_tiles(),
                                                      options.validate_exchange_placement);
                 }) &&
      road.tiles(RoadStage::LowerTile, products.tile_programs, execution_tiles(),
                 [&](std::uint16_t tile) { return lowering->lower_tile(tile); }) &&
      road.tiles(RoadStage::Emit, products.emitted, execution_tiles(),
                 [&, symbols = stand_in_symbols(products.kernels)](std::uint16_t tile) {
                   // symbols is built once, when this lambda is created after KernelBuildPlan has
                   // run, and is shared by every tile call. All tiles emit into the same code
                   // region.
                   const memory::AddressRange code = lowering->code_region();
                   // Indexes tile_programs by tile, which needs LowerTile to have produced one
                   // program per execution tile.
                   return emit(products.tile_programs[tile], symbols, HostProgram{},
                               CodegenOptions{.code_address = code.start, .code_limit = code.end});
                 });

  // Checked before anything is returned, so a failed run never hands back partial products.
  if (road.error())
    return std::unexpected(*road.error());
  // The lowering exists only if CreateTileProgramLowering ran. When last_stage stops earlier,
  // exchange_code_end stays 0 and code_region stays default.
  if (lowering) {
    products.exchange_code_end = lowering->exchange_code_end();
    products.code_region = lowering->code_region();
  }
  return products;
}

namespace {

// These traits select the pair and variant branches of Digest::add.
template <typename T> struct IsPair : std::false_type {};
template <typename A, typename B> struct IsPair<std::pair<A, B>> : std::true_type {};
template <typename T> struct IsVariant : std::false_type {};
template <typename... T> struct IsVariant<std::variant<T...>> : std::true_type {};

// Anything convertible to string_view, such as std::string or a character pointer, is digested as
// text.
template <typename T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

// Contiguous lists of numbers are hashed as raw element bytes in one pass. Text is excluded so
// that strings keep the text encoding.
template <typename T>
concept NumberList = std::ranges::contiguous_range<T> && std::ranges::sized_range<T> &&
    std::is_arithmetic_v<std::ranges::range_value_t<T>> && !TextLike<T>;

// FNV-1a, 64 bits. Every list adds its length and every union its alternative first, so two
// different products never feed it the same bytes.
class Digest {
public:
  // Branches are tried from top to bottom. A described type is walked field by field before any
  // other rule applies, and only types that no branch matches fall to rendering.
  template <typename T> void add(const T& value) {
    if constexpr (tavix_platform::Described<T> && !tavix_platform::CustomRendered<T>) {
      std::apply([&](const auto&... field) { (add(field), ...); }, tavix_describe(value).fields);
    } else if constexpr (std::is_arithmetic_v<T>) {
      // Raw object bytes are used, so the same value held in an int32 and an int64 digests
      // differently.
      bytes(&value, sizeof value);
    } else if constexpr (TextLike<T>) {
      text(std::string_view(value));
    } else if constexpr (IsVariant<T>::value) {
      // The index goes first, so alternatives with equal contents but different types do not
      // collide.
      number(value.index());
      std::visit([&](const auto& alternative) { add(alternative); }, value);
    } else if constexpr (IsOptional<T>::value) {
      // The 0 or 1 flag keeps an empty optional apart from one holding a value that adds no bytes.
      number(value.has_value() ? 1 : 0);
      if (value)
        add(*value);
    } else if constexpr (IsPair<T>::value) {
      add(value.first);
      add(value.second);
    } else if constexpr (NumberList<T>) {
      // For example, a vector<uint32_t> {1, 2} feeds the 8-byte count 2, then 8 bytes of elements.
      number(std::ranges::size(value));
      bytes(std::ranges::data(value), std::ranges::size(value) * sizeof(*std::ranges::data(value)));
    } else if constexpr (std::ranges::input_range<T>) {
      // A range that is not a number list is counted while it is walked, so its count is added
      // after its items rather than before them.
      std::uint64_t count = 0;
      for (const auto& item : value) {
        add(item);
        ++count;
      }
      number(count);
    } else {
      // The buffer is reused across calls; clearing it first keeps the previous rendering out.
      rendering_.clear();
      tavix_platform::render_to(rendering_, value);
      text(rendering_);
    }
  }

  [[nodiscard]] std::uint64_t value() const { return state_; }

private:
  // One FNV-1a step per byte: xor the byte in, then multiply by the 64-bit FNV prime.
  void bytes(const void* data, std::size_t size) {
    const auto* byte = static_cast<const unsigned char*>(data);
    for (std::size_t index = 0; index < size; ++index) {
      state_ ^= byte[index];
      state_ *= 0x100000001B3ull;
    }
  }
  void number(std::uint64_t value) { bytes(&value, sizeof value); }
  // The length prefix keeps "ab" followed by "c" apart from "a" followed by "bc".
  void text(std::string_view value) {
    number(value.size());
    bytes(value.data(), value.size());
  }

  // The 64-bit FNV-1a offset basis.
  std::uint64_t state_ = 0xCBF29CE484222325ull;
  std::string rendering_;
};

template <typename T> std::uint64_t digest_of(const T& value) {
  Digest digest;
  digest.add(value);
  return digest.value();
}

// Each item gets its own Digest, so items can be hashed on the pool without sharing state.
template <typename T> std::vector<std::uint64_t> digests_of(const std::vector<T>& items) {
  return tavix_platform::parallel_map(items, [](const T& item) { return digest_of(item); });
}

std::optional<std::string> first_tile_difference(std::string_view product,
                                                 const std::vector<std::uint64_t>& left,
                                                 const std::vector<std::uint64_t>& right) {
  // A count mismatch is reported before any per-tile comparison. With 4 tiles on the left and 5 on
  // the right, the result is "tile program count (4 against 5)".
  if (left.size() != right.size())
    return fmt::format("{} count ({} against {})", product, left.size(), right.size());
  for (std::size_t tile = 0; tile < left.size(); ++tile)
    if (left[tile] != right[tile])
      return fmt::format("{} of tile {}", product, tile);
  return std::nullopt;
}

} // namespace

RoadDigest digest(const RoadProducts& products) {
  return RoadDigest{.mid = digest_of(products.mid),
                    .low = digest_of(products.low),
                    .placement = digest_of(products.placement),
                    .kernels = digest_of(products.kernels),
                    .exchanges = digest_of(products.exchanges),
                    .exchange_code_end = products.exchange_code_end,
                    .tile_programs = digests_of(products.tile_programs),
                    .emitted = digests_of(products.emitted)};
}

std::optional<std::string> first_difference(const RoadDigest& left, const RoadDigest& right) {
  // A pointer-to-member table in road order; the first whole product that differs is the one
  // reported.
  const std::pair<std::uint64_t RoadDigest::*, std::string_view> whole[] = {
      {&RoadDigest::mid, "mid-level program"},
      {&RoadDigest::low, "low-level program"},
      {&RoadDigest::placement, "placement"},
      {&RoadDigest::kernels, "kernel build plan"},
      {&RoadDigest::exchanges, "lowered exchanges"}};
  for (const auto& [member, product] : whole)
    if (left.*member != right.*member)
      return std::string(product);
  // exchange_code_end is stored as a plain value, so it is compared directly rather than through a
  // digest.
  if (left.exchange_code_end != right.exchange_code_end)
    return "exchange-code region end";
  if (auto tile = first_tile_difference("tile program", left.tile_programs, right.tile_programs))
    return tile;
  // Emitted programs are compared last, so a tile-program difference is reported in place of any
  // emitted one.
  return first_tile_difference("emitted program", left.emitted, right.emitted);
}

} // namespace tavix_codegen::tile::tests
