// Resolving a kernel run's operand views to tile addresses and assembling its compute step.
#include "tavix_codegen/kernel/materialization.hpp"

#include <utility>
#include <vector>

#include "tavix_codegen/kernel/build_plan.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"

namespace tavix_codegen::kernel {

namespace {

using Error = KernelMaterializationError;

// Resolves one operand view to a single tile address. It holds references to the caller's maps, so
// it must not outlive the call to materialize_kernel_run that builds it.
struct ViewResolution {
  std::span<const low::LowShard> shards;
  const std::map<low::LowShardId, std::uint32_t>& shard_addresses;
  const std::map<low::LowShardId, TileAddress>& overrides;

  // The steps run in a fixed order: a range check on the shard index, the view's byte spans within
  // that shard, a one-span check, then the base address plus the span's starting offset. For
  // example, a shard placed at 4096 whose view starts 64 bytes in resolves to AbsoluteAddress
  // 4160.
  [[nodiscard]] std::expected<TileAddress, Error> resolve(const low::ShardView& view) const {
    const std::uint32_t shard = view.shard.index();
    if (shard >= shards.size())
      return std::unexpected(kernel_materialization_error::UnplacedShard{shard});
    auto spans = storage::view_byte_spans(shards[shard], view);
    if (!spans)
      return std::unexpected(kernel_materialization_error::Storage{std::move(spans).error()});
    // A view split into several byte spans has no single start address, so it fails rather than
    // using its first span.
    if (spans->size() != 1)
      return std::unexpected(
          kernel_materialization_error::FragmentedView{.shard = shard, .spans = spans->size()});
    // Overrides are looked up before placements, so a shard found in both maps resolves through
    // its override, which may be a repeat-pointer address.
    if (const auto override = overrides.find(view.shard); override != overrides.end())
      return add_address_offset(override->second, spans->front().offset);
    // An index inside the shard range can still have no placement; that is reported as
    // UnplacedShard too.
    const auto placed = shard_addresses.find(view.shard);
    if (placed == shard_addresses.end())
      return std::unexpected(kernel_materialization_error::UnplacedShard{shard});
    return add_address_offset(AbsoluteAddress{placed->second}, spans->front().offset);
  }
};

} // namespace

// Shifts either kind of address by a byte offset using checked addition; a sum past the uint32
// range gives AddressOverflow.
[[nodiscard]] std::expected<TileAddress, Error> add_address_offset(const TileAddress& address,
                                                                   std::uint32_t offset) {
  // For an absolute address, the address itself moves.
  if (const auto* absolute = std::get_if<AbsoluteAddress>(&address)) {
    const auto shifted = tavix_platform::checked_add(absolute->address, offset);
    if (!shifted)
      return std::unexpected(kernel_materialization_error::AddressOverflow{});
    return AbsoluteAddress{*shifted};
  }
  // Any address that is not absolute is treated as a repeat pointer here. Its offset moves and its
  // index stays the same, so {index 2, offset 16} plus 8 gives {index 2, offset 24}.
  const auto& pointer = std::get<RepeatPointerAddress>(address);
  const auto shifted = tavix_platform::checked_add(pointer.offset, offset);
  if (!shifted)
    return std::unexpected(kernel_materialization_error::AddressOverflow{});
  return RepeatPointerAddress{.index = pointer.index, .offset = *shifted};
}

// Builds the compute step for one run. The plan supplies the symbol and the scalar arguments, then
// the output address and each input address are resolved in turn. The first failure is returned
// and no step is built.
[[nodiscard]] std::expected<ComputeStep, Error>
materialize_kernel_run(const low::KernelRun& run, std::span<const low::LowShard> shards,
                       const std::map<low::LowShardId, std::uint32_t>& shard_addresses,
                       const KernelBuildPlan& plan,
                       const std::map<low::LowShardId, TileAddress>& overrides) {
  // A failure in call planning is wrapped as an Abi error, not passed through as it stands.
  auto call = plan.call(run);
  if (!call)
    return std::unexpected(kernel_materialization_error::Abi{std::move(call).error()});
  const ViewResolution resolution{
      .shards = shards, .shard_addresses = shard_addresses, .overrides = overrides};
  // Every address is resolved before the step exists: an early return out of a braced initializer
  // would skip the destruction of the members already built.
  const TileAddress output_address = TAVIX_TRY(resolution.resolve(run.output));
  // Input addresses follow the order of run.inputs, one per operand.
  std::vector<TileAddress> input_addresses;
  input_addresses.reserve(run.inputs.size());
  // Call planning has validated that every operand is exactly one view.
  for (const low::KernelOperand& operand : run.inputs)
    input_addresses.push_back(TAVIX_TRY(resolution.resolve(operand.views.front())));
  // The symbol and arguments are moved out of call, which is not read afterwards. The profile
  // starts out empty.
  return ComputeStep{.symbol = std::move(call->symbol),
                     .output_address = output_address,
                     .input_addresses = std::move(input_addresses),
                     .arguments = std::move(call->arguments),
                     .profile = {}};
}

} // namespace tavix_codegen::kernel
