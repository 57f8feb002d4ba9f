// Conversion traffic: every destination group is intersected with every source group it can
// meet. Groups, the remote-fragment set and the per-tile tallies are hashed or indexed freely,
// because every output is a count, a sum or a maximum; the only tile choice, a group's sender,
// is its lowest tile.
#include "tavix_codegen/estimate/conversion_traffic.hpp"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tavix_codegen/estimate/layout_extents.hpp"
#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_platform/arithmetic.hpp"
#include "tavix_platform/hash.hpp"

namespace tavix_codegen::estimate {

namespace {

using tavix_platform::saturating_add;
using tavix_platform::saturating_mul;

// Tiles holding identical extents, in ascending tile order.
struct Group {
  ExtentList extents;
  std::vector<std::uint16_t> tiles;
};

std::vector<Group> group_regions(std::vector<TileRegion> regions) {
  std::vector<Group> groups;
  std::unordered_map<ExtentList, std::size_t, tavix_platform::DerivedHash> group_of;
  for (TileRegion& region : regions) {
    const auto [entry, inserted] = group_of.try_emplace(region.extents, groups.size());
    if (inserted)
      groups.push_back({std::move(region.extents), {}});
    groups[entry->second].tiles.push_back(region.tile);
  }
  return groups;
}

// A remote fragment, identified by the tile that sends it.
struct Fragment {
  std::uint16_t source_tile = 0;
  ExtentList extents;
  bool operator==(const Fragment&) const = default;
};
TAVIX_DESCRIBE(Fragment, source_tile, extents)

// Writes the overlap into `out` only when every axis overlaps.
bool intersect_into(const ExtentList& a, const ExtentList& b, ExtentList& out) {
  for (std::size_t axis = 0; axis < a.size(); ++axis) {
    if (std::max(a[axis].start, b[axis].start) >= std::min(a[axis].end, b[axis].end))
      return false;
  }
  out.resize(a.size());
  for (std::size_t axis = 0; axis < a.size(); ++axis)
    out[axis] = {std::max(a[axis].start, b[axis].start), std::min(a[axis].end, b[axis].end)};
  return true;
}

// How many tiles of the sorted list `tiles` are also in the sorted list `others`.
std::size_t shared_tiles(std::span<const std::uint16_t> tiles,
                         std::span<const std::uint16_t> others) {
  std::size_t shared = 0;
  auto other = others.begin();
  for (const std::uint16_t tile : tiles) {
    other = std::lower_bound(other, others.end(), tile);
    if (other == others.end())
      break;
    if (*other == tile)
      ++shared;
  }
  return shared;
}

// The source groups sorted by their start along one axis. A source can only meet a destination
// whose range on that axis starts less than the longest source range before the source's end,
// so each destination looks at a narrow window of sources instead of all of them.
class SourceWindow {
public:
  SourceWindow(const std::vector<Group>& sources, const graph::TensorShape& shape)
      : sources_(sources) {
    if (shape.rank() == 0 || sources.empty())
      return;
    axis_ = most_selective_axis(sources, shape);
    order_.resize(sources.size());
    for (std::size_t index = 0; index < sources.size(); ++index)
      order_[index] = index;
    std::ranges::sort(order_, [&](std::size_t a, std::size_t b) {
      return sources[a].extents[axis_].start < sources[b].extents[axis_].start;
    });
    starts_.reserve(order_.size());
    for (const std::size_t index : order_) {
      const ExtentRange range = sources[index].extents[axis_];
      starts_.push_back(range.start);
      longest_ = std::max(longest_, range.end - range.start);
    }
  }

  // Calls `visit` with every source group that can intersect `destination`.
  template <typename Visit>
  void for_each_candidate(const ExtentList& destination, Visit&& visit) const {
    if (order_.empty()) {
      for (const Group& source : sources_)
        visit(source);
      return;
    }
    const ExtentRange range = destination[axis_];
    const std::uint32_t lowest_start = range.start >= longest_ ? range.start - longest_ + 1 : 0;
    const auto first = std::ranges::lower_bound(starts_, lowest_start);
    const auto last = std::ranges::lower_bound(starts_, range.end);
    for (auto position = first; position < last; ++position)
      visit(sources_[order_[static_cast<std::size_t>(position - starts_.begin())]]);
  }

private:
  // The axis whose longest source range is the smallest part of its extent.
  static std::size_t most_selective_axis(const std::vector<Group>& sources,
                                         const graph::TensorShape& shape) {
    std::size_t best = 0;
    std::uint64_t best_longest = 0;
    std::uint64_t best_extent = 0;
    for (std::size_t axis = 0; axis < shape.rank(); ++axis) {
      std::uint64_t longest = 0;
      for (const Group& source : sources)
        longest =
            std::max<std::uint64_t>(longest, source.extents[axis].end - source.extents[axis].start);
      const std::uint64_t extent = std::max<std::uint64_t>(shape.dimensions[axis], 1);
      if (axis == 0 || longest * best_extent < best_longest * extent) {
        best = axis;
        best_longest = longest;
        best_extent = extent;
      }
    }
    return best;
  }

  const std::vector<Group>& sources_;
  std::size_t axis_ = 0;
  std::vector<std::size_t> order_;
  std::vector<std::uint32_t> starts_;
  std::uint32_t longest_ = 0;
};

struct Tally {
  std::uint64_t bytes = 0;
  std::uint64_t fragments = 0;
};

} // namespace

std::optional<ConversionTraffic> conversion_traffic(const graph::TensorShape& shape,
                                                    const mid::Precision& precision,
                                                    const mid::Layout& from,
                                                    const mid::Layout& to) {
  auto source_regions = layout_extents(shape, from);
  if (!source_regions)
    return std::nullopt;
  auto destination_regions = layout_extents(shape, to);
  if (!destination_regions)
    return std::nullopt;
  const std::uint64_t element_bytes = mid::precision::bytes(precision);
  const std::vector<Group> sources = group_regions(std::move(*source_regions));
  const std::vector<Group> destinations = group_regions(std::move(*destination_regions));

  const SourceWindow window(sources, shape);

  ConversionTraffic traffic;
  std::unordered_set<Fragment, tavix_platform::DerivedHash> remote;
  ExtentList piece;
  for (const Group& destination : destinations) {
    std::uint64_t intersections = 0;
    std::uint64_t destination_bytes = 0;
    std::uint64_t local_bytes = 0;
    std::uint64_t local_flag = 0;
    window.for_each_candidate(destination.extents, [&](const Group& source) {
      if (!intersect_into(source.extents, destination.extents, piece))
        return;
      ++intersections;
      const std::uint64_t bytes = saturating_mul(range_elements(piece), element_bytes);
      destination_bytes = saturating_add(destination_bytes, bytes);
      // An intersection can be local to some destination replicas and remote to others.
      const std::size_t shared = shared_tiles(destination.tiles, source.tiles);
      if (shared > 0) {
        local_bytes = std::max(local_bytes, bytes);
        local_flag = 1;
      }
      if (shared < destination.tiles.size())
        remote.insert({source.tiles.front(), piece});
    });
    traffic.maximum_destination_bytes =
        std::max(traffic.maximum_destination_bytes, destination_bytes);
    traffic.maximum_remote_destination_bytes =
        std::max(traffic.maximum_remote_destination_bytes,
                 tavix_platform::saturating_sub(destination_bytes, local_bytes));
    traffic.maximum_local_bytes = std::max(traffic.maximum_local_bytes, local_bytes);
    traffic.maximum_intersections = std::max(traffic.maximum_intersections, intersections);
    traffic.maximum_local_intersections = std::max(traffic.maximum_local_intersections, local_flag);
  }

  traffic.remote_fragments = remote.size();
  traffic.maximum_routed_fragments =
      from.order == to.order ? traffic.maximum_intersections
                             : tavix_platform::div_ceil<std::uint64_t>(
                                   tavix_platform::saturating_sub(traffic.maximum_destination_bytes,
                                                                  traffic.maximum_local_bytes),
                                   4);

  std::vector<Tally> per_tile;
  std::vector<Tally> per_bus;
  for (const Fragment& fragment : remote) {
    const std::uint64_t bytes = saturating_mul(range_elements(fragment.extents), element_bytes);
    traffic.source_payload_bytes = saturating_add(traffic.source_payload_bytes, bytes);
    const std::size_t tile = fragment.source_tile;
    const std::size_t bus = tile / 2;
    if (per_tile.size() <= tile)
      per_tile.resize(tile + 1);
    if (per_bus.size() <= bus)
      per_bus.resize(bus + 1);
    for (Tally* tally : {&per_tile[tile], &per_bus[bus]}) {
      tally->bytes = saturating_add(tally->bytes, bytes);
      tally->fragments = saturating_add<std::uint64_t>(tally->fragments, 1);
    }
  }
  for (const Tally& tally : per_tile) {
    traffic.maximum_source_payload_bytes =
        std::max(traffic.maximum_source_payload_bytes, tally.bytes);
    traffic.maximum_source_fragments = std::max(traffic.maximum_source_fragments, tally.fragments);
  }
  for (const Tally& tally : per_bus) {
    traffic.maximum_source_bus_payload_bytes =
        std::max(traffic.maximum_source_bus_payload_bytes, tally.bytes);
    traffic.maximum_source_bus_fragments =
        std::max(traffic.maximum_source_bus_fragments, tally.fragments);
  }
  return traffic;
}

} // namespace tavix_codegen::estimate
