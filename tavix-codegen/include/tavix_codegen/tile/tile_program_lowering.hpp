// Tile-program lowering, the last stage before the emitter: the low-level program, its placement,
// the timed physical exchange phases and the kernel build plan become one address-resolved tile
// program per execution tile, with every tile's exchange rows laid out in a fixed region of tile
// memory and shared between phases where they differ only in addresses.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "tavix_codegen/exchange/physical_phase.hpp"
#include "tavix_codegen/low/ids.hpp"
#include "tavix_codegen/memory/tile_memory_map.hpp"
#include "tavix_codegen/mid/memory.hpp"
#include "tavix_codegen/tile/tile_lowering_error.hpp"
#include "tavix_codegen/tile_program/tile_program.hpp"

namespace tavix_codegen::low {
struct LowProgram;
} // namespace tavix_codegen::low

namespace tavix_codegen::place {
struct Placement;
} // namespace tavix_codegen::place

namespace tavix_codegen::kernel {
struct KernelBuildPlan;
} // namespace tavix_codegen::kernel

namespace tavix_codegen::tile {

// Standard data memory ends here; neither the exchange-code region nor the code region reaches
// past it.
inline constexpr std::uint32_t EXCHANGE_CODE_MEMORY_LIMIT = mid::TAVIX21_INTERLEAVED_MEMORY_BASE;
// Every tile's machine code is loaded here, below the data; what the code calls lies below it.
inline constexpr std::uint32_t CODE_BASE = 0x40000;

// Built once per placed program; holds references to its four inputs and must not outlive them.
// `lower_tile` only reads, so tiles can be lowered in any order and more than once.
class TileProgramLowering {
public:
  // `exchange_code_base` is the tile address every tile's row table starts at, rounded up to 8;
  // tiles from the program's tile count up to `execution_tile_count` run the phases inactive.
  // With `validate_exchange_placement` every active placed row is checked against the data its
  // phase moves on that tile.
  [[nodiscard]] static std::expected<TileProgramLowering, TileLoweringError>
  create(const low::LowProgram& program, const place::Placement& placement,
         std::span<const exchange::PhysicalExchangePhase> exchanges,
         const kernel::KernelBuildPlan& kernels, std::uint32_t exchange_code_base,
         std::uint16_t execution_tile_count, bool validate_exchange_placement);
  // The lowering would outlive a temporary input.
  static void create(low::LowProgram&&, const place::Placement&,
                     std::span<const exchange::PhysicalExchangePhase>,
                     const kernel::KernelBuildPlan&, std::uint32_t, std::uint16_t, bool) = delete;
  static void create(const low::LowProgram&, place::Placement&&,
                     std::span<const exchange::PhysicalExchangePhase>,
                     const kernel::KernelBuildPlan&, std::uint32_t, std::uint16_t, bool) = delete;
  static void create(const low::LowProgram&, const place::Placement&,
                     std::span<const exchange::PhysicalExchangePhase>, kernel::KernelBuildPlan&&,
                     std::uint32_t, std::uint16_t, bool) = delete;
  static void create(const low::LowProgram&, const place::Placement&,
                     std::vector<exchange::PhysicalExchangePhase>&&, const kernel::KernelBuildPlan&,
                     std::uint32_t, std::uint16_t, bool) = delete;

  // The first tile address after the largest tile's row table.
  [[nodiscard]] std::uint32_t exchange_code_end() const { return exchange_code_end_; }
  // The room of every tile's machine code: from `CODE_BASE` up to the exchange-code region or the
  // lowest shard placed above it, whichever comes first; empty when rows or a shard reach over
  // `CODE_BASE`. Its start and end are what `emit` takes as `code_address` and `code_limit`.
  [[nodiscard]] memory::AddressRange code_region() const { return code_region_; }

  [[nodiscard]] std::expected<TileProgram, TileLoweringError> lower_tile(std::uint16_t tile) const;

private:
  TileProgramLowering(const low::LowProgram& program, const place::Placement& placement,
                      const kernel::KernelBuildPlan& kernels,
                      std::span<const exchange::PhysicalExchangePhase> exchanges)
      : program_(program), placement_(placement), kernels_(kernels), exchanges_(exchanges) {}

  const low::LowProgram& program_;
  const place::Placement& placement_;
  const kernel::KernelBuildPlan& kernels_;
  std::span<const exchange::PhysicalExchangePhase> exchanges_;
  // A later phase with an id already present replaces the earlier one.
  std::map<low::ExchangePhaseId, const exchange::PhysicalExchangePhase*> phases_;
  std::uint32_t exchange_code_base_ = 0;
  std::uint32_t exchange_code_end_ = 0;
  memory::AddressRange code_region_;
  std::uint16_t execution_tile_count_ = 0;
  bool validate_exchange_placement_ = false;
};

} // namespace tavix_codegen::tile
