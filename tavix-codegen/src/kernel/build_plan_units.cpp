// The compilation units of a kernel build plan, in their fixed emission order: matrix products,
// GELU, reduction, rearrangements, worker support, online attention, blocked attention. Each
// specialised unit is named and defined by the shape it serves, so its symbols can be found again
// from the same measurements of a run.
#include "kernel/build_plan_units.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <set>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::kernel {

// Builds the exported name of one matrix-product entry from every value that tells specialisations
// apart. emit_gemm_units and any caller holding the same measurements therefore produce the same
// string.
std::string specialized_gemm_symbol(std::string_view prefix, mid::GemmKernelMode mode,
                                    std::string_view weight_suffix, std::uint32_t inner_block,
                                    std::uint32_t output_columns, std::string_view size,
                                    std::uint32_t small_rows, std::uint32_t large_rows) {
  const std::string_view operation =
      mode == mid::GemmKernelMode::Accumulate ? "accumulate" : "init";
  // weight_suffix lands directly after "rows". For f16, Initialize, "small", no suffix, inner
  // block 64, 64 columns and rows 4 and 8, the name is
  // tavix_stack_gemm_f16_init_small_rows_k64_c64_r4_r8; with interleaved weights it reads
  // ..._rows_interleaved_k64_.... Both row counts of the pair appear, so the small and large
  // entries of one unit differ only in the size word.
  return fmt::format("tavix_stack_gemm_{}_{}_{}_rows{}_k{}_c{}_r{}_r{}", prefix, operation, size,
                     weight_suffix, inner_block, output_columns, small_rows, large_rows);
}

namespace detail {

namespace {

namespace spec = mid::tile_kernel_spec;

std::string define(std::string_view name, const auto& value) {
  // Forms one preprocessor flag, -DNAME=value, with the value printed by fmt. Strings go in
  // unquoted, so symbol names arrive as bare identifiers.
  return fmt::format("-D{}={}", name, value);
}

// The shortest decimal that reads back to the same single-precision value, always positional: a
// define must not depend on how the toolchain parses an exponent. The shortest digits are placed
// with zeros, so 3e10 is 30000000000, not the float's exact 30000001024.
std::string positional_float(std::uint32_t bits) {
  std::array<char, 64> buffer{};
  // Scientific format without a precision yields the shortest digits that read back to the same
  // float, e.g. 0.00125f prints as 1.25e-03.
  const auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::bit_cast<float>(bits),
                    std::chars_format::scientific);
  TAVIX_INVARIANT(error == std::errc{}, "single-precision value {:08x} does not print", bits);
  std::string_view text(buffer.data(), end);
  std::string out;
  if (text.starts_with('-')) {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t exponent_mark = text.find('e');
  // Infinities and NaNs have no digits to place.
  if (exponent_mark == std::string_view::npos)
    return out.append(text);
  // Drops the decimal point and keeps only the significant digits, so 1.25 becomes 125.
  std::string digits;
  for (const char character : text.substr(0, exponent_mark))
    if (character != '.')
      digits += character;
  std::string_view exponent_text = text.substr(exponent_mark + 1);
  // std::from_chars accepts no leading plus sign, so it is removed here; a minus and leading
  // zeros, as in -03, parse as usual.
  if (exponent_text.starts_with('+'))
    exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // The number of digits before the decimal point.
  const int point = exponent + 1;
  const auto digit_count = static_cast<int>(digits.size());
  // All digits lie after the point. 1.25e-03 gives point -2, so two zeros follow "0." and the
  // result is 0.00125; 5e-01 gives point 0 and prints 0.5.
  if (point <= 0)
    return out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  // All digits lie before the point. 3e+10 gives point 11 against one digit, so ten zeros are
  // appended; 1e+00 prints as 1 with no point at all.
  if (point >= digit_count)
    return out.append(digits).append(static_cast<std::size_t>(point - digit_count), '0');
  const auto split = static_cast<std::size_t>(point);
  // Otherwise the point falls inside the digits: 1.5e+00 gives point 1, a split after the first
  // digit, and 1.5.
  return out.append(digits, 0, split).append(".").append(digits, split);
}

// Turns one matrix-product key and its set of tile row counts into compilation units, two row
// counts per unit. It records the symbol serving each mode and exact row count, so later lookups
// by a run's row count find an entry.
void emit_gemm_units(const GemmKey& key, const std::set<std::uint32_t>& row_set,
                     KernelBuildPlan& plan) {
  const bool f16 = std::holds_alternative<mid::precision::F16>(key.multiply);
  // Only half and single precision have assembly sources here; any other multiply precision stops
  // planning.
  TAVIX_INVARIANT(f16 || std::holds_alternative<mid::precision::F32>(key.multiply),
                  "matrix-product key {} has no compiled kernel", key);
  const std::string_view prefix = f16 ? "f16" : "f32";
  const StaticText source = f16 ? "gemm_f16_panel.S" : "gemm_f32_64_panel.S";
  const bool interleaved = key.weights == mid::GemmWeightLoad::Interleaved;
  const std::string_view weight_suffix = interleaved ? "_interleaved" : "";
  // A std::set is sorted and free of duplicates, so values ascends and each row count lands in
  // exactly one pair.
  const std::vector<std::uint32_t> values(row_set.begin(), row_set.end());

  // Keys the symbol table by everything in the matrix-product key plus a mode and one exact row
  // count.
  const auto symbol_key = [&](mid::GemmKernelMode mode, std::uint32_t rows) {
    return GemmSymbolKey{.multiply = key.multiply,
                         .weights = key.weights,
                         .inner_block = key.inner_block,
                         .output_columns = key.output_columns,
                         .mode = mode,
                         .rows = rows};
  };
  // Consecutive ascending pairs; an odd last value is a pair of one.
  for (std::size_t first = 0; first < values.size(); first += 2) {
    // Rows {2, 4, 8} give units (2, 4) and (8, 8); the second has single set.
    const bool single = first + 1 == values.size();
    const std::uint32_t small = values[first];
    const std::uint32_t large = single ? small : values[first + 1];
    const auto symbol = [&](mid::GemmKernelMode mode, std::string_view size) {
      return specialized_gemm_symbol(prefix, mode, weight_suffix, key.inner_block,
                                     key.output_columns, size, small, large);
    };
    // All four names are formed even for a pair of one, because the flags below define the large
    // names too.
    const std::string init_small = symbol(mid::GemmKernelMode::Initialize, "small");
    const std::string init_large = symbol(mid::GemmKernelMode::Initialize, "large");
    const std::string accumulate_small = symbol(mid::GemmKernelMode::Accumulate, "small");
    const std::string accumulate_large = symbol(mid::GemmKernelMode::Accumulate, "large");

    plan.gemm_symbols[symbol_key(mid::GemmKernelMode::Initialize, small)] = init_small;
    // A pair of one registers only its small entries; its large names map to no row count.
    if (!single)
      plan.gemm_symbols[symbol_key(mid::GemmKernelMode::Initialize, large)] = init_large;
    plan.gemm_symbols[symbol_key(mid::GemmKernelMode::Accumulate, small)] = accumulate_small;
    if (!single)
      plan.gemm_symbols[symbol_key(mid::GemmKernelMode::Accumulate, large)] = accumulate_large;

    std::vector<std::string> flags{define("GEMM_SMALL_ROWS", small),
                                   define("GEMM_LARGE_ROWS", large),
                                   define("GEMM_OUTPUT_COLUMNS", key.output_columns),
                                   define("GEMM_INNER_BLOCK_DIMENSION", key.inner_block),
                                   define("GEMM_INIT_SMALL_SYMBOL", init_small),
                                   define("GEMM_INIT_LARGE_SYMBOL", init_large),
                                   define("GEMM_ACCUMULATE_SMALL_SYMBOL", accumulate_small),
                                   define("GEMM_ACCUMULATE_LARGE_SYMBOL", accumulate_large)};
    // Added only for a pair of one, where the small and large row defines hold the same count.
    if (single)
      flags.push_back(define("GEMM_SINGLE_ROWS", 1));
    if (interleaved)
      flags.push_back(define("GEMM_INTERLEAVED_WEIGHTS", 1));
    // The retained list matches the entries just registered in gemm_symbols: two for a pair of
    // one, four otherwise.
    std::vector<std::string> retained =
        single
            ? std::vector<std::string>{init_small, accumulate_small}
            : std::vector<std::string>{init_small, init_large, accumulate_small, accumulate_large};
    // Unit name example: f16, no interleave, k64, c64, rows 2 and 4 gives gemm_f16_k64_c64_r2_r4.
    // All units of one precision share a single source file.
    plan.compilations.push_back(
        {.source = source,
         .name = fmt::format("gemm_{}{}_k{}_c{}_r{}_r{}", prefix, weight_suffix, key.inner_block,
                             key.output_columns, small, large),
         .flags = std::move(flags),
         .retained_symbols = std::move(retained)});
  }
  // Stores the ascending row counts for the key, one per count rather than one per unit.
  plan.gemm_rows[key] = values;
}

// Plans the units that rearrange row-major half-precision data for one exact key, and records the
// exported call symbol under that key.
void emit_rearrangement_units(const RearrangementKey& key, KernelBuildPlan& plan) {
  const std::uint32_t index = rearrange_target::body_index(key.target);
  // Row and column block default to 64 and 16; only a block-major target carries its own block
  // sizes.
  std::uint16_t row_block = 64;
  std::uint16_t column_block = 16;
  if (const auto* block_major = std::get_if<rearrange_target::BlockMajor>(&key.target)) {
    row_block = block_major->row_block;
    column_block = block_major->column_block;
  }
  // The suffix names the target order and all four extents, so keys differing in any of them get
  // distinct units and symbols. Index 1 with unpadded 64 by 16 extents gives o1_r64_p64_c16_p16.
  const std::string suffix =
      fmt::format("o{}_r{}_p{}_c{}_p{}", index, key.logical_rows, key.physical_rows,
                  key.logical_columns, key.physical_columns);
  const std::string routine = fmt::format("RearrangeRowMajorToPanelF16_{}", suffix);
  // The wrapper is pointed at this name, which is the routine name handed to the body unit with
  // __runBody_ in front; the two must stay in step.
  const std::string body = fmt::format("__runBody_{}", routine);
  const std::string call = fmt::format("tavix_stack_rearrange_row_major_to_panel_f16_{}", suffix);

  // The full transposed-right block has a hand-written kernel of its own.
  if (std::holds_alternative<rearrange_target::PanelTransposedRight>(key.target) &&
      key.logical_rows == 64 && key.physical_rows == 64 && key.logical_columns == 16 &&
      key.physical_columns == 16) {
    // Only a transposed-right key of exactly 64 rows and 16 columns, logical and physical alike,
    // takes this path. It is a single unit that retains the call symbol.
    plan.compilations.push_back({.source = "rearrange_transposed_right_f16.S",
                                 .name = fmt::format("rearrange_transposed_right_f16_{}", suffix),
                                 .flags = {define("REARRANGE_CALL_SYMBOL", call)},
                                 .retained_symbols = {call}});
  } else {
    // Any other key gets two units. The first is a C++ body compiled at -O2 that retains nothing
    // itself; the second is an assembly wrapper that exports the call symbol.
    plan.compilations.push_back(
        {.source = "rearrange_f16.cpp",
         .name = fmt::format("rearrange_f16_body_{}", suffix),
         .flags = {"-O2", define("REARRANGE_TARGET_ORDER", index),
                   define("REARRANGE_LOGICAL_ROWS", key.logical_rows),
                   define("REARRANGE_PHYSICAL_ROWS", key.physical_rows),
                   define("REARRANGE_LOGICAL_COLUMNS", key.logical_columns),
                   define("REARRANGE_PHYSICAL_COLUMNS", key.physical_columns),
                   define("REARRANGE_INNER_DIMENSION", 16),
                   define("REARRANGE_ROW_BLOCK", row_block),
                   define("REARRANGE_COLUMN_BLOCK", column_block),
                   define("REARRANGE_ROUTINE_NAME", routine)},
         .retained_symbols = {}});
    plan.compilations.push_back(
        {.source = "rearrange_f16.S",
         .name = fmt::format("rearrange_f16_wrapper_{}", suffix),
         .flags = {define("REARRANGE_CALL_SYMBOL", call), define("REARRANGE_BODY_SYMBOL", body)},
         .retained_symbols = {call}});
  }
  // Both paths export the same call name, so a lookup in rearrange_symbols works without knowing
  // which path was taken.
  plan.rearrange_symbols[key] = call;
}

// Plans the body and wrapper units of online attention for one shape, split the same way as the
// general rearrangement path.
void emit_online_attention_units(const AttentionKernelShape& shape, KernelBuildPlan& plan) {
  // The scale enters the suffix as the eight hex digits of its float bits. Shapes that differ only
  // in scale therefore still get distinct symbols.
  const std::string suffix =
      fmt::format("m{}_q{}_k{}_d{}_v{}_{:08x}", shape.matrices, shape.query_rows, shape.key_rows,
                  shape.query_dimension, shape.value_dimension, shape.scale_bits);
  const std::string call = fmt::format("tavix_stack_flash_attention_online_f16_{}", suffix);
  const std::string routine = fmt::format("FlashAttentionOnlineF16_{}", suffix);
  const std::string body = fmt::format("__runBody_{}", routine);

  // The source gets the scale as a positional decimal from positional_float, while the names keep
  // the exact bits.
  std::vector<std::string> flags{define("ATTENTION_MATRICES", shape.matrices),
                                 define("ATTENTION_QUERY_ROWS", shape.query_rows),
                                 define("ATTENTION_KEY_ROWS", shape.key_rows),
                                 define("ATTENTION_QUERY_DIMENSION", shape.query_dimension),
                                 define("ATTENTION_VALUE_DIMENSION", shape.value_dimension),
                                 define("ATTENTION_SCALE", positional_float(shape.scale_bits)),
                                 define("ATTENTION_ROUTINE_NAME", routine)};
  plan.compilations.push_back({.source = "flash_attention_online_f16.cpp",
                               .name = fmt::format("flash_attention_body_{}", suffix),
                               .flags = std::move(flags),
                               .retained_symbols = {}});
  plan.compilations.push_back(
      {.source = "flash_attention_online_f16.S",
       .name = fmt::format("flash_attention_wrapper_{}", suffix),
       .flags = {define("ATTENTION_CALL_SYMBOL", call), define("ATTENTION_BODY_SYMBOL", body)},
       .retained_symbols = {call}});
  plan.attention_symbols[shape] = call;
}

// The dimensions the blocked-attention body is compiled for.
struct BlockedAttentionConfiguration {
  // Taken from the first softmax stage; stays 0 when a merge comes before any softmax.
  std::uint32_t head_dimension = 0;
  // Taken from the last merge stage; 0 without one.
  std::uint32_t value_dimension = 0;
  // Taken from the last merge, unlike the padded head size, which emit_blocked_attention_units
  // computes itself.
  std::uint32_t padded_value_dimension = 0;
  // Taken from the last merge; 64 when only softmax stages exist, and 0 when there are none.
  std::uint32_t key_block_columns = 0;
};

// The head dimension comes from a first softmax stage only; the other three from the last merge, or
// 0, 0, 64 without one.
BlockedAttentionConfiguration
blocked_attention_configuration(const std::vector<AttentionStage>& stages) {
  std::optional<BlockedAttentionConfiguration> configuration;
  for (const AttentionStage& stage : stages) {
    if (const auto* softmax = std::get_if<spec::AttentionSoftmax>(&stage.kernel)) {
      // Later softmax stages leave the head dimension alone. Once a merge has set the
      // configuration, no softmax after it changes it either, so a merge that comes first leaves
      // head_dimension at 0.
      if (!configuration)
        configuration = BlockedAttentionConfiguration{.head_dimension = softmax->head_dimension,
                                                      .value_dimension = 0,
                                                      .padded_value_dimension = 0,
                                                      .key_block_columns = 64};
    } else if (const auto* merge = std::get_if<spec::AttentionMerge>(&stage.kernel)) {
      // Each merge replaces the three merge-derived values, so the last merge wins.
      configuration = BlockedAttentionConfiguration{
          .head_dimension = configuration ? configuration->head_dimension : 0,
          .value_dimension = merge->value_dimension,
          .padded_value_dimension = merge->padded_value_dimension,
          .key_block_columns = merge->key_block_columns};
    }
  }
  // With no softmax or merge stage at all, every field is 0.
  return configuration.value_or(BlockedAttentionConfiguration{});
}

[[nodiscard]] std::expected<void, KernelAbiError>
emit_blocked_attention_units(const std::vector<AttentionStage>& stages, KernelBuildPlan& plan) {
  std::set<std::uint32_t> query_rows;
  std::set<std::uint32_t> key_rows;
  for (const AttentionStage& stage : stages) {
    // Query row counts come from every stage; key row counts come only from softmax stages, as
    // their key block column counts.
    query_rows.insert(stage.rows);
    if (const auto* softmax = std::get_if<spec::AttentionSoftmax>(&stage.kernel))
      key_rows.insert(softmax->key_block_columns);
  }
  // Without a softmax stage there are no key sizes, so planning fails before this function appends
  // anything.
  if (key_rows.empty())
    return std::unexpected(kernel_abi_error::RequirementMismatch{});
  // With one distinct count, the small and large values are equal.
  const std::uint32_t small_query = *query_rows.begin();
  const std::uint32_t large_query = *query_rows.rbegin();
  const std::uint32_t small_key = *key_rows.begin();
  const std::uint32_t large_key = *key_rows.rbegin();
  const BlockedAttentionConfiguration configuration = blocked_attention_configuration(stages);
  // Rounds the head dimension up to a multiple of 16, e.g. 72 becomes 80; a 32-bit overflow stops
  // planning.
  const auto padded_head = tavix_platform::checked_mul<std::uint32_t>(
      tavix_platform::div_ceil<std::uint32_t>(configuration.head_dimension, 16), 16);
  TAVIX_INVARIANT(padded_head.has_value(), "head dimension {} has no 32-bit padded size",
                  configuration.head_dimension);

  plan.compilations.push_back(
      {.source = "flash_attention_f16.cpp",
       .name = fmt::format("flash_attention_blocks_q{}_q{}_d{}_v{}", small_query, large_query,
                           configuration.head_dimension, configuration.value_dimension),
       .flags = {"-Os", define("ATTENTION_HEAD_DIMENSION", configuration.head_dimension),
                 define("ATTENTION_PADDED_HEAD_DIMENSION", *padded_head),
                 define("ATTENTION_VALUE_DIMENSION", configuration.value_dimension),
                 define("ATTENTION_PADDED_VALUE_DIMENSION", configuration.padded_value_dimension),
                 define("ATTENTION_KEY_BLOCK_COLUMNS", configuration.key_block_columns),
                 define("ATTENTION_SMALL_QUERY_ROWS", small_query),
                 define("ATTENTION_LARGE_QUERY_ROWS", large_query),
                 define("ATTENTION_SMALL_KEY_ROWS", small_key),
                 define("ATTENTION_LARGE_KEY_ROWS", large_key)},
       .retained_symbols = {}});

  std::vector<std::string> retained;
  for (const AttentionStage& stage : stages) {
    // Only the smallest query row count is called small; every other count, including any between
    // the two extremes, is called large.
    const std::string_view size = stage.rows == small_query ? "small" : "large";
    std::string symbol;
    if (const auto* softmax = std::get_if<spec::AttentionSoftmax>(&stage.kernel)) {
      const std::string_view key_size = softmax->key_block_columns == small_key ? "small" : "large";
      symbol = fmt::format("tavix_stack_attention_softmax_{}_query_{}_key_f16", size, key_size);
    } else {
      symbol = fmt::format("tavix_stack_attention_merge_{}_query_f16", size);
    }
    // Keeps only the first appearance of each symbol, in stage order, so the wrapper retains each
    // at most once. Every stage still gets its own entry below.
    if (std::ranges::find(retained, symbol) == retained.end())
      retained.push_back(symbol);
    plan.attention_stage_symbols.push_back(
        {.kernel = stage.kernel, .rows = stage.rows, .symbol = std::move(symbol)});
  }
  // The wrapper takes no flags; it retains exactly the symbols named by the stages.
  plan.compilations.push_back({.source = "flash_attention_f16.S",
                               .name = "flash_attention_blocks_wrapper",
                               .flags = {},
                               .retained_symbols = std::move(retained)});
  return {};
}

} // namespace

// Appends units in a fixed order: matrix products key by key, GELU, reduction, rearrangements,
// shared worker support, online attention, and blocked attention last.
[[nodiscard]] std::expected<void, KernelAbiError> emit_units(const KernelCollection& collection,
                                                             KernelBuildPlan& plan) {
  for (const auto& [key, rows] : collection.gemm_rows)
    emit_gemm_units(key, rows, plan);
  if (collection.gelu)
    plan.compilations.push_back({.source = "gelu_f16.S",
                                 .name = "gelu_f16",
                                 .flags = {},
                                 .retained_symbols = {"tavix_stack_gelu_tanh_approx_f16"}});
  if (collection.reduction)
    plan.compilations.push_back({.source = "reduce_add_f16.S",
                                 .name = "reduce_add_f16",
                                 .flags = {},
                                 .retained_symbols = {"tavix_stack_reduce_sum_f16"}});
  for (const RearrangementKey& key : collection.rearrangements)
    emit_rearrangement_units(key, plan);
  // Worker support is a single unit, added once whenever any rearrangement or attention work
  // exists; it retains no symbol.
  if (!collection.rearrangements.empty() || !collection.attention_shapes.empty() ||
      !collection.attention_stages.empty())
    plan.compilations.push_back({.source = "worker_support.S",
                                 .name = "worker_support",
                                 .flags = {},
                                 .retained_symbols = {}});
  for (const AttentionKernelShape& shape : collection.attention_shapes)
    emit_online_attention_units(shape, plan);
  // Blocked attention comes last, so if it fails, every earlier unit is already in the plan.
  if (!collection.attention_stages.empty())
    return emit_blocked_attention_units(collection.attention_stages, plan);
  return {};
}

} // namespace detail

} // namespace tavix_codegen::kernel
