// Calls of the runtime's host-phase and cycle-sample routines, and the lookup of runtime
// symbols. A routine's address is looked up only when the code calls it.
#include <algorithm>

#include <fmt/format.h>

#include "root/emitter.hpp"
#include "tavix_codegen/tile_code.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen {

namespace {

// Register numbers the emitted code loads before each runtime call; HOST_COUNT_REGISTER receives
// how many consecutive phases one call covers.
constexpr std::uint8_t HOST_COUNT_REGISTER = 2;
// The run table of an active run, the first phase's address of an inactive one.
constexpr std::uint8_t HOST_PHASE_REGISTER = 3;
// Receives the shared address of an active run; inactive runs leave it unset.
constexpr std::uint8_t HOST_ADDRESS_REGISTER = 4;
// Shares register 2 with HOST_COUNT_REGISTER; each call sequence in this file sets its own
// registers just before its call.
constexpr std::uint8_t SAMPLE_ADDRESS_REGISTER = 2;

// Narrows a run's phase count to the 32-bit immediate loaded into HOST_COUNT_REGISTER, failing
// instead of truncating.
[[nodiscard]] std::expected<std::uint32_t, CodegenError> host_run_length(std::size_t phases) {
  const auto length = tavix_platform::checked_cast<std::uint32_t>(phases);
  if (!length)
    return std::unexpected(invalid("host run overflow"));
  return *length;
}

} // namespace

// Groups consecutive phases into runs and emits one register setup and one runtime call per run;
// an empty list emits nothing and looks up no symbol. Example: active phases at 100, 100 and 200,
// then inactive ones at 5 and 9, give three calls with counts 2, 1 and 2, and the last passes only
// address 5.
[[nodiscard]] std::expected<void, CodegenError>
emit_host_phases(Emission& emission, const std::vector<HostPhase>& phases) {
  if (phases.empty())
    return {};
  TileCode& code = emission.code;
  const SymbolTable& symbols = emission.symbols;
  // Each symbol is resolved only if some phase needs it, and both are resolved before this
  // function appends any word, so a missing routine fails before any run code is emitted.
  std::optional<std::uint32_t> repeat_call;
  if (std::ranges::any_of(phases, [](const HostPhase& phase) { return !phase.active; }))
    repeat_call = TAVIX_TRY(symbol(symbols, REPEAT_CALL_SYMBOL));
  std::optional<std::uint32_t> host_run;
  if (std::ranges::any_of(phases, &HostPhase::active))
    host_run = TAVIX_TRY(symbol(symbols, HOST_RUN_SYMBOL));

  std::size_t first = 0;
  while (first < phases.size()) {
    const HostPhase& leader = phases[first];
    // Active phases run together only at one address; inactive ones whatever their addresses.
    std::size_t end = first + 1;
    while (end < phases.size() && phases[end].active == leader.active &&
           (!leader.active || phases[end].address == leader.address))
      ++end;
    const std::uint32_t length = TAVIX_TRY(host_run_length(end - first));
    TAVIX_TRY(code.setzi(HOST_COUNT_REGISTER, length));
    if (leader.active) {
      // Only the leader's run table is read; the run's other phases share its address, but their
      // tables are not used.
      if (!leader.run_table)
        return std::unexpected(invalid("active host phase has no run table"));
      TAVIX_TRY(code.setzi(HOST_PHASE_REGISTER, *leader.run_table));
      TAVIX_TRY(code.setzi(HOST_ADDRESS_REGISTER, leader.address));
      TAVIX_TRY(code.call(*host_run, ROUTINE_RETURN_REGISTER));
    } else {
      TAVIX_TRY(code.setzi(HOST_PHASE_REGISTER, leader.address));
      TAVIX_TRY(code.call(*repeat_call, ROUTINE_RETURN_REGISTER));
    }
    first = end;
  }
  return {};
}

[[nodiscard]] std::expected<void, CodegenError> emit_cycle_sample(Emission& emission,
                                                                  std::uint32_t sample_address) {
  TAVIX_TRY(emission.code.setzi(SAMPLE_ADDRESS_REGISTER, sample_address));
  const std::uint32_t routine = TAVIX_TRY(symbol(emission.symbols, SAMPLE_CYCLE_SYMBOL));
  return emission.code.call(routine, CALL_RETURN_REGISTER);
}

// Copies the name into a std::string for the lookup; a missing entry becomes an invalid error that
// names the symbol.
[[nodiscard]] std::expected<std::uint32_t, CodegenError> symbol(const SymbolTable& symbols,
                                                                std::string_view name) {
  const auto found = symbols.find(std::string(name));
  if (found == symbols.end())
    return std::unexpected(invalid(fmt::format("missing runtime symbol {}", name)));
  return found->second;
}

} // namespace tavix_codegen
