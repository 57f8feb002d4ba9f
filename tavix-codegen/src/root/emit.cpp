// The tile-code emitter: host phases, the invocation loop, the steps of the program and the
// final jump to the runtime, then the exchange rows the code calls, merged by address.
#include "tavix_codegen/emit.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "root/emitter.hpp"
#include "tavix_codegen/tile_code.hpp"
#include "tavix_exchange/instruction.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen {

namespace {

constexpr std::int32_t INVOCATION_FRAME_BYTES = 8;

[[nodiscard]] std::expected<void, CodegenError> push_invocation_frame(TileCode& code,
                                                                      std::uint32_t invocations) {
  TAVIX_TRY(code.add_immediate(STACK_POINTER, STACK_POINTER, -INVOCATION_FRAME_BYTES));
  TAVIX_TRY(code.setzi(COUNTER_REGISTER, invocations));
  return code.st32(COUNTER_REGISTER, STACK_POINTER, ZERO_REGISTER, 0);
}

std::uint8_t row_byte(const PlacedExchangeRow& row, std::uint64_t address) {
  const std::uint64_t offset = address - row.address;
  const std::uint32_t word = row.words[static_cast<std::size_t>(offset / 4)];
  return static_cast<std::uint8_t>(word >> (8 * (offset % 4)));
}

// A row covers [address, address + 4 × words), computed in 64 bits so it cannot wrap.
std::uint64_t row_end(const PlacedExchangeRow& row) {
  return std::uint64_t{row.address} + 4 * std::uint64_t{row.words.size()};
}

// Whether two rows, `earlier` starting at or below `later`, give some byte of tile memory
// different values. Rows need not be word-aligned relative to each other, so the common range
// is compared byte by byte as the little-endian words will lie in memory.
bool rows_conflict(const PlacedExchangeRow& earlier, const PlacedExchangeRow& later) {
  const std::uint64_t shared_end = std::min(row_end(earlier), row_end(later));
  for (std::uint64_t address = later.address; address < shared_end; ++address) {
    if (row_byte(earlier, address) != row_byte(later, address))
      return true;
  }
  return false;
}

// One row per address in ascending order. Equal rows collected by several steps are placed
// once; rows that would write different values to one word of tile memory cannot both be
// placed, whether they start at the same address or merely overlap.
[[nodiscard]] std::expected<std::vector<PlacedExchangeRow>, CodegenError>
merge_exchange_rows(const std::vector<PlacedExchangeRow>& collected) {
  std::map<std::uint32_t, const std::vector<std::uint32_t>*> by_address;
  for (const PlacedExchangeRow& row : collected) {
    const auto [present, inserted] = by_address.try_emplace(row.address, &row.words);
    if (!inserted && *present->second != row.words)
      return std::unexpected(invalid("different exchange rows share an address"));
  }

  std::vector<PlacedExchangeRow> merged;
  merged.reserve(by_address.size());
  for (const auto& [address, words] : by_address)
    merged.push_back(PlacedExchangeRow{address, *words});

  // Every earlier row that still reaches the current one is compared with it, not only the
  // nearest: a long row can reach past several short ones.
  std::vector<std::size_t> reaching;
  for (std::size_t index = 0; index < merged.size(); ++index) {
    const PlacedExchangeRow& row = merged[index];
    std::erase_if(reaching,
                  [&](std::size_t earlier) { return row_end(merged[earlier]) <= row.address; });
    for (const std::size_t earlier : reaching) {
      if (rows_conflict(merged[earlier], row))
        return std::unexpected(invalid("different exchange rows share an address"));
    }
    reaching.push_back(index);
  }
  return merged;
}

// The code may reach up to the caller's limit, or to the first row it is loaded beside that
// starts at or above it, whichever comes first; a row that starts below the code but reaches into
// it leaves no room at all, so its limit is the code's start.
[[nodiscard]] std::expected<void, CodegenError>
check_code_room(std::uint16_t tile, const CodegenOptions& options, std::size_t code_words,
                const std::vector<PlacedExchangeRow>& rows) {
  const std::uint32_t start = options.code_address;
  std::optional<std::uint32_t> limit = options.code_limit;
  const auto lower_limit = [&](std::uint32_t candidate) {
    limit = std::min(limit.value_or(candidate), candidate);
  };
  for (const PlacedExchangeRow& row : rows) {
    if (row.words.empty())
      continue;
    if (row.address >= start)
      lower_limit(row.address);
    else if (row_end(row) > start)
      lower_limit(start);
  }
  const std::uint64_t end = std::uint64_t{start} + 4 * std::uint64_t{code_words};
  if (!limit || end <= *limit)
    return {};
  return std::unexpected(
      codegen_error::CodeMemory{.tile = tile, .start = start, .end = end, .limit = *limit});
}

std::vector<std::uint8_t> little_endian_bytes(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(words.size() * 4);
  for (const std::uint32_t word : words) {
    for (unsigned shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<std::uint8_t>(word >> shift));
  }
  return bytes;
}

// The code of `emit`, from the host phases to the final jump.
[[nodiscard]] std::expected<void, CodegenError>
emit_code(Emission& emission, const TileProgram& program, const HostProgram& host,
          const CodegenOptions& options, std::uint32_t complete) {
  TAVIX_TRY(emit_host_phases(emission, host.initialize));
  const bool invocation_loop = options.invocations > 1;
  if (invocation_loop)
    TAVIX_TRY(push_invocation_frame(emission.code, options.invocations));
  // Taken with a single invocation too, so an overflowing code address fails the same way.
  const std::uint32_t invocation_start = TAVIX_TRY(emission.code.address(options.code_address));

  TAVIX_TRY(emit_host_phases(emission, host.inputs));
  if (options.initial_profile_address)
    TAVIX_TRY(emit_cycle_sample(emission, *options.initial_profile_address));
  if (std::ranges::any_of(program.steps, active_exchange))
    emission.worker_barrier = TAVIX_TRY(symbol(emission.symbols, WORKER_BARRIER_SYMBOL));
  TAVIX_TRY(emit_steps(emission, program.steps, std::nullopt));
  if (options.final_profile_address)
    TAVIX_TRY(emit_cycle_sample(emission, *options.final_profile_address));
  TAVIX_TRY(emit_host_phases(emission, host.outputs));

  if (invocation_loop) {
    TAVIX_TRY(close_counted_loop(emission, invocation_start));
    TAVIX_TRY(emission.code.add_immediate(STACK_POINTER, STACK_POINTER, INVOCATION_FRAME_BYTES));
  }
  return emission.code.jump(complete);
}

} // namespace

[[nodiscard]] std::expected<GeneratedProgram, CodegenError> emit(const TileProgram& program,
                                                                 const SymbolTable& symbols,
                                                                 const HostProgram& host,
                                                                 const CodegenOptions& options) {
  if (options.invocations == 0)
    return std::unexpected(invalid("invocation count must be nonzero"));
  TAVIX_TRY(validate(program));
  const std::uint32_t complete = TAVIX_TRY(symbol(symbols, COMPLETE_SYMBOL));

  Emission emission{.tile = program.tile, .symbols = symbols, .code_address = options.code_address};
  // An exit branch that could not be encoded came first, so it wins over every later error but
  // the code's room.
  const auto first_error = [&](CodegenError later) {
    return std::unexpected(emission.unencodable_exit.value_or(std::move(later)));
  };
  if (auto code = emit_code(emission, program, host, options, complete); !code)
    return first_error(std::move(code).error());
  auto rows = merge_exchange_rows(emission.exchange_rows);
  if (!rows)
    return first_error(std::move(rows).error());
  TAVIX_TRY(check_code_room(program.tile, options, emission.code.words.size(), *rows));
  if (emission.unencodable_exit)
    return std::unexpected(std::move(*emission.unencodable_exit));
  return GeneratedProgram{.bytes = little_endian_bytes(emission.code.words),
                          .exchange_rows = std::move(*rows)};
}

} // namespace tavix_codegen
