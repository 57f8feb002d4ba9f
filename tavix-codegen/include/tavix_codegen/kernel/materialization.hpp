// A kernel run as one address-resolved compute step: the planned call's symbol and arguments, with
// the output and input views resolved to tile addresses from the placed shard addresses or, inside
// a repeat body, from the repeat's pointer overrides. Tile-program lowering calls it for every
// kernel run it lowers.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <variant>

#include "tavix_codegen/kernel/abi.hpp"
#include "tavix_codegen/low/ids.hpp"
#include "tavix_codegen/low/kernel_run.hpp"
#include "tavix_codegen/low/shard.hpp"
#include "tavix_codegen/storage/storage_error.hpp"
#include "tavix_codegen/tile_program/tile_program.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::kernel {

struct KernelBuildPlan;

namespace kernel_materialization_error {
// Call planning failed.
struct Abi {
  KernelAbiError error;
  bool operator==(const Abi&) const = default;
};
TAVIX_DESCRIBE(Abi, error)

// A view cannot be mapped to byte spans.
struct Storage {
  storage::StorageError error;
  bool operator==(const Storage&) const = default;
};
TAVIX_DESCRIBE(Storage, error)

// The view's shard is not in the shard list, or has neither an override nor a placed address.
struct UnplacedShard {
  std::uint32_t shard = 0;
  bool operator==(const UnplacedShard&) const = default;
};
TAVIX_DESCRIBE(UnplacedShard, shard)

// A view that is not exactly one contiguous byte span of its shard.
struct FragmentedView {
  std::uint32_t shard = 0;
  std::uint64_t spans = 0;
  bool operator==(const FragmentedView&) const = default;
};
TAVIX_DESCRIBE(FragmentedView, shard, spans)

// An address plus a byte offset exceeded 32 bits.
struct AddressOverflow {
  bool operator==(const AddressOverflow&) const = default;
};
TAVIX_DESCRIBE(AddressOverflow)
} // namespace kernel_materialization_error

using KernelMaterializationError =
    std::variant<kernel_materialization_error::Abi, kernel_materialization_error::Storage,
                 kernel_materialization_error::UnplacedShard,
                 kernel_materialization_error::FragmentedView,
                 kernel_materialization_error::AddressOverflow>;

// `shards` is the program's shard list, indexed by shard id; `shard_addresses` the placement's tile
// address of every placed shard. An override, for a shard read through a repeat pointer, takes
// precedence over the placement; outside repeat bodies the map is empty.
[[nodiscard]] std::expected<ComputeStep, KernelMaterializationError>
materialize_kernel_run(const low::KernelRun& run, std::span<const low::LowShard> shards,
                       const std::map<low::LowShardId, std::uint32_t>& shard_addresses,
                       const KernelBuildPlan& plan,
                       const std::map<low::LowShardId, TileAddress>& overrides);

// The address `offset` bytes further on; a repeat pointer keeps its index.
[[nodiscard]] std::expected<TileAddress, KernelMaterializationError>
add_address_offset(const TileAddress& address, std::uint32_t offset);

} // namespace tavix_codegen::kernel
