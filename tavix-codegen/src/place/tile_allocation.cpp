// One tile's placement: requests from iterated blocks and alias groups, ordered by lifetime and
// handed to the arena of their class.
#include "place/tile_allocation.hpp"

#include <algorithm>

#include "log_targets.hpp"
#include "tavix_codegen/low/low_program.hpp"
#include "tavix_codegen/place/placement.hpp"
#include "tavix_codegen/storage/view_spans.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/expected.hpp"
#include "tavix_platform/invariant.hpp"
#include "tavix_platform/log.hpp"

namespace tavix_codegen::place {

namespace {

// The single error for any sum, product or cast that leaves uint32_t; allocation_bytes also
// returns it for a group without members.
std::unexpected<PlacementError> overflow() {
  return std::unexpected<PlacementError>(placement_error::Overflow{});
}

// from_roots files every shard under its root, so a real root always has at least itself as a
// member. An empty span means the index is no root, and the invariant stops it before the front()
// calls in memory_element_size and log_allocation_failure.
std::span<const std::uint32_t> members_of(const PlacementContext& context, std::uint32_t root) {
  const std::span<const std::uint32_t> members = context.members.of(root);
  TAVIX_INVARIANT(!members.empty(), "root {} has no members", root);
  return members;
}

// An iterated block: its groups side by side at the stride, aligned for the most demanding.
[[nodiscard]] std::expected<AllocationRequest, PlacementError>
iterated_block_request(const low::LowProgram& program, const PlacementContext& context,
                       const IteratedGroup& group) {
  // One root per shard of the iterated group, in the group's order; that order fixes the slots, so
  // the root at position p sits at p * stride.
  std::vector<std::uint32_t> roots;
  roots.reserve(group.shards.size());
  for (const low::LowShardId shard : group.shards)
    roots.push_back(context.root_of_member[shard.index()]);

  // An empty block starts at 1 so its alignment never ends at 0; otherwise the maximum over the
  // members' alignments sets it.
  std::uint32_t member_alignment = roots.empty() ? 1 : 0;
  for (const std::uint32_t root : roots)
    member_alignment =
        std::max(member_alignment, allocation_alignment(program, members_of(context, root),
                                                        context.root_requirements[root]));

  AllocationRequest request;
  // The larger of the group's own alignment and the strictest member's; for example, a group
  // alignment of 8 with members needing 4 and 16 gives 16.
  request.alignment = std::max(group.alignment, member_alignment);
  for (const std::uint32_t root : roots) {
    // Every group must fit its slot. A member needing 72 bytes at stride 64 would run into the
    // next slot, so it fails as IteratedStride.
    const std::uint32_t bytes = TAVIX_TRY(
        allocation_bytes(program, members_of(context, root), context.root_requirements[root]));
    if (bytes > group.stride)
      return std::unexpected<PlacementError>(placement_error::IteratedStride{});
  }
  const auto count = tavix_platform::checked_cast<std::uint32_t>(roots.size());
  if (!count)
    return overflow();
  // The block spans one slot per group; for example, stride 64 with 3 groups gives 192 bytes.
  const auto bytes = tavix_platform::checked_mul(group.stride, *count);
  if (!bytes)
    return overflow();
  request.bytes = *bytes;
  // A block whose groups are all unused is still placed, at events 0 to 0.
  for (const std::uint32_t root : roots)
    request.lifetime.include(context.root_lifetimes[root]);
  // Offsets are relative to the block, 0, 64, 128 for stride 64; allocate_tile_class adds the
  // arena's base to each.
  for (std::uint32_t position = 0; position < *count; ++position) {
    const auto offset = tavix_platform::checked_mul(group.stride, position);
    if (!offset)
      return overflow();
    request.assignments.emplace_back(roots[position], *offset);
  }
  return request;
}

// Reports the failing request together with the arena's free and active state. The tensor type
// shown is that of the lowest member of the request's first assigned group.
void log_allocation_failure(const low::LowProgram& program, const PlacementContext& context,
                            std::uint16_t tile, mid::MemoryClass memory_class,
                            const AllocationRequest& request, const Arena& arena) {
  using tavix_platform::log::field;
  TAVIX_LOG(Error, LOG_TARGET, "tile allocation does not fit", field("tile", tile),
            field("class", memory_class), field("bytes", request.bytes),
            field("alignment", request.alignment), field("first", request.lifetime.first),
            field("last", request.lifetime.last), field("free", arena.free),
            field("active", arena.active),
            field("tensor_type",
                  program.shards[members_of(context, request.assignments.front().first).front()]
                      .tensor_type));
}

} // namespace

mid::MemoryClass memory_class_of(const low::LowShard& shard) {
  return shard.tensor_type.format.layout.memory_class;
}

// A counting sort by root: count each root's members into starts[root + 1], prefix-sum so
// starts[r] is where group r begins, then drop each shard into its group's next free slot. For
// example, roots {0, 0, 2} count to {0,2,0,1}, sum to {0,2,2,3}, and give indices {0,1,2}, with
// group 1 empty. Every root must be below the shard count.
GroupMembers GroupMembers::from_roots(std::span<const std::uint32_t> root_of_member) {
  GroupMembers members;
  members.starts.assign(root_of_member.size() + 1, 0);
  for (const std::uint32_t root : root_of_member)
    ++members.starts[root + 1];
  for (std::size_t root = 0; root < root_of_member.size(); ++root)
    members.starts[root + 1] += members.starts[root];
  // Filled in ascending shard order, so every group comes out ascending.
  std::vector<std::uint32_t> next(members.starts.begin(), members.starts.end() - 1);
  members.indices.resize(root_of_member.size());
  for (std::uint32_t index = 0; index < root_of_member.size(); ++index)
    members.indices[next[root_of_member[index]]++] = index;
  return members;
}

// The first touch sets both ends, since the zero defaults would otherwise pull every lifetime back
// to event 0; later touches only widen it. For example, touches at 5, 3 and 9 give 3 to 9.
void Lifetime::touch(std::uint32_t event) {
  if (!seen) {
    first = event;
    last = event;
    seen = true;
    return;
  }
  first = std::min(first, event);
  last = std::max(last, event);
}

// Touching both ends of other covers its whole span; for example, 3..9 including 7..12 gives
// 3..12.
void Lifetime::include(const Lifetime& other) {
  if (!other.seen)
    return;
  touch(other.first);
  touch(other.last);
}

[[nodiscard]] std::expected<TilePlacement, PlacementError>
place_tile(const low::LowProgram& program, std::uint16_t tile, const PlacementContext& context) {
  // An alias group can be placed once only: not in two iterated blocks, nor twice in one.
  std::set<std::uint32_t> grouped_roots;
  for (const std::size_t position : context.tile_iterated_groups[tile])
    for (const low::LowShardId shard : context.iterated_groups[position].shards)
      if (!grouped_roots.insert(context.root_of_member[shard.index()]).second)
        return std::unexpected<PlacementError>(placement_error::IteratedOverlap{});

  TilePlacement placement{.tile = tile, .addresses = {}, .unused_standard_ranges = {}};
  // The interleaved class is placed first over the whole interleaved region, because the standard
  // arena's ranges depend on how far it reached.
  Arena interleaved = Arena::create(
      {ByteRange{TAVIX21_INTERLEAVED_MEMORY_BASE, TAVIX21_INTERLEAVED_REGION_LIMIT}}, true);
  TAVIX_TRY(allocate_tile_class(program, tile, mid::MemoryClass::Tavix21Interleaved, context,
                                grouped_roots, interleaved, placement.addresses));

  // The interleaved high-water mark is rounded up to a whole bank, and everything from there to
  // the region limit goes to the standard arena. For example, with banks of B bytes, a cursor at
  // base + 1.5B gives a boundary at base + 2B.
  const std::uint32_t boundary =
      TAVIX_TRY(align_up(interleaved.maximum_cursor(), mid::TAVIX21_INTERLEAVED_BANK_BYTES));
  // Rounding up can pass the limit; the size reported is then the span from the region base.
  if (boundary > TAVIX21_INTERLEAVED_REGION_LIMIT)
    return std::unexpected<PlacementError>(placement_error::OutOfMemory{
        tile, mid::MemoryClass::Tavix21Interleaved, boundary - TAVIX21_INTERLEAVED_MEMORY_BASE});

  // The standard ranges are copied per tile because each tile adds its own leftover interleaved
  // banks.
  std::vector<ByteRange> standard_ranges = context.standard_ranges;
  standard_ranges.push_back(ByteRange{boundary, TAVIX21_INTERLEAVED_REGION_LIMIT});
  Arena standard = Arena::create(std::move(standard_ranges), false);
  TAVIX_TRY(allocate_tile_class(program, tile, mid::MemoryClass::Tavix21Standard, context,
                                grouped_roots, standard, placement.addresses));
  placement.unused_standard_ranges = standard.unused_ranges();
  return placement;
}

[[nodiscard]] std::expected<void, PlacementError>
allocate_tile_class(const low::LowProgram& program, std::uint16_t tile,
                    mid::MemoryClass memory_class, const PlacementContext& context,
                    const std::set<std::uint32_t>& grouped_roots, Arena& arena,
                    TileAddresses& addresses) {
  std::vector<AllocationRequest> requests;
  for (const std::size_t position : context.tile_iterated_groups[tile]) {
    const IteratedGroup& group = context.iterated_groups[position];
    // An iterated group's class is read from its first shard; groups of the other class wait for
    // that class's pass.
    if (memory_class_of(program.shards[group.shards.front().index()]) != memory_class)
      continue;
    requests.push_back(TAVIX_TRY(iterated_block_request(program, context, group)));
  }

  for (const std::uint32_t root : context.tile_roots[tile][class_position(memory_class)]) {
    const std::span<const std::uint32_t> members = members_of(context, root);
    const Lifetime& lifetime = context.root_lifetimes[root];
    // Roots already placed inside an iterated block are skipped so no group is placed twice. An
    // unseen lifetime means no event uses the group, so it gets no storage, unlike an unused
    // iterated block.
    if (grouped_roots.contains(root) || !lifetime.seen)
      continue;
    const Requirement& requirement = context.root_requirements[root];
    // Alias groups get at least 4-byte alignment, on top of their requirement and element size.
    requests.push_back(AllocationRequest{
        .lifetime = lifetime,
        .bytes = TAVIX_TRY(allocation_bytes(program, members, requirement)),
        .alignment =
            std::max<std::uint32_t>(allocation_alignment(program, members, requirement), 4),
        .assignments = {{root, 0}},
    });
  }

  // Among equal lifetimes iterated blocks stay before alias groups, each in its own order.
  std::ranges::stable_sort(requests, {}, [](const AllocationRequest& request) {
    // The arena receives requests in the order their lifetimes begin, with ties broken by the last
    // event.
    return std::pair(request.lifetime.first, request.lifetime.last);
  });

  // Each request takes one base; each group in it lands at base plus its offset, and all of that
  // group's members share that address.
  for (const AllocationRequest& request : requests) {
    const auto base = arena.allocate(request.bytes, request.alignment, request.lifetime.first,
                                     request.lifetime.last);
    if (!base) {
      log_allocation_failure(program, context, tile, memory_class, request, arena);
      return std::unexpected<PlacementError>(
          placement_error::OutOfMemory{tile, memory_class, request.bytes});
    }
    for (const auto& [root, offset] : request.assignments) {
      const auto address = tavix_platform::checked_add(*base, offset);
      if (!address)
        return overflow();
      assign_members(addresses, members_of(context, root), *address);
    }
  }
  return {};
}

[[nodiscard]] std::expected<std::uint32_t, PlacementError>
allocation_bytes(const low::LowProgram& program, std::span<const std::uint32_t> members,
                 const Requirement& requirement) {
  if (members.empty())
    return overflow();
  std::uint32_t bytes = 0;
  // Members alias one address, so the block is the largest member plus the tail; for example,
  // members of 100 and 120 bytes with a tail of 8 give 128.
  for (const std::uint32_t member : members) {
    const auto storage = storage::shard_storage_bytes(program.shards[member]);
    if (!storage)
      return std::unexpected<PlacementError>(placement_error::Storage{storage.error()});
    const auto with_tail = tavix_platform::checked_add(*storage, requirement.access_tail);
    if (!with_tail)
      return overflow();
    bytes = std::max(bytes, *with_tail);
  }
  // A distinct-element group is rounded up to whole elements; for example, 136 bytes with 64-byte
  // elements become 192.
  if (!requirement.distinct_element)
    return bytes;
  return align_up(bytes, memory_element_size(program, members));
}

std::uint32_t allocation_alignment(const low::LowProgram& program,
                                   std::span<const std::uint32_t> members,
                                   const Requirement& requirement) {
  // Without the flag the requirement's alignment passes through unchanged and may be 0;
  // allocate_tile_class raises it to at least 4.
  if (!requirement.distinct_element)
    return requirement.alignment;
  return std::max(requirement.alignment, memory_element_size(program, members));
}

std::uint32_t memory_element_size(const low::LowProgram& program,
                                  std::span<const std::uint32_t> members) {
  TAVIX_INVARIANT(!members.empty(), "a group without members has no memory element");
  // The element size comes from the lowest member's class, which validate_alias_groups requires
  // every member to share.
  return mid::memory_element_bytes(memory_class_of(program.shards[members.front()]));
}

// Every member of a group gets the same address, appended in the group's ascending shard order.
void assign_members(TileAddresses& addresses, std::span<const std::uint32_t> members,
                    std::uint32_t address) {
  for (const std::uint32_t member : members)
    addresses.emplace_back(low::LowShardId::from_index(member), address);
}

} // namespace tavix_codegen::place
