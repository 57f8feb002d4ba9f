// An oracle for data movement: every element of the shards a test seeds is labelled with its
// tensor coordinates (padding with a label of its own), the state's transfers and local copies
// are replayed over those labels, and a test then asks which label each element of a shard holds.
// A rearrange kernel is not replayed; tests that use this one avoid staging into other orders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "low/lowering/lowering_state.hpp"
#include "tavix_codegen/storage/element_mapping.hpp"

namespace tavix_codegen::low::testing {

using Coordinates = std::vector<std::uint32_t>;

// The label of a padding element of a seeded shard.
inline const Coordinates PADDING_LABEL = {0xFFFFFFFFu};

// Tensor coordinates of every element in the shard's physical box, with the element's byte
// offset in the shard's storage.
inline std::map<Coordinates, std::uint32_t> element_offsets(const LowShard& shard) {
  std::vector<std::uint32_t> widths;
  std::uint64_t count = 1;
  for (const ShardExtent& extent : shard.extents) {
    widths.push_back(extent.physical_end - extent.start);
    count *= widths.back();
  }
  const auto element_bytes =
      static_cast<std::uint32_t>(mid::precision::bytes(shard.tensor_type.format.precision));
  std::map<Coordinates, std::uint32_t> offsets;
  Coordinates relative(widths.size());
  for (std::uint64_t linear = 0; linear < count; ++linear) {
    storage::decode_row_major(widths, linear, relative);
    Coordinates coordinates = relative;
    for (std::size_t axis = 0; axis < coordinates.size(); ++axis)
      coordinates[axis] += shard.extents[axis].start;
    const auto physical = storage::physical_index(shard, widths, relative);
    EXPECT_TRUE(physical.has_value());
    offsets.emplace(std::move(coordinates),
                    static_cast<std::uint32_t>(physical.value_or(0)) * element_bytes);
  }
  return offsets;
}

inline bool is_logical(const std::vector<ShardExtent>& extents, const Coordinates& coordinates) {
  for (std::size_t axis = 0; axis < extents.size(); ++axis) {
    if (coordinates[axis] >= extents[axis].logical_end)
      return false;
  }
  return true;
}

// The coordinates of a view's logical elements in row-major order.
inline std::vector<Coordinates> logical_elements(const ShardView& view) {
  std::vector<Coordinates> elements{Coordinates{}};
  for (const ShardExtent& extent : view.extents) {
    std::vector<Coordinates> longer;
    for (const Coordinates& prefix : elements)
      for (std::uint32_t index = extent.start; index < extent.logical_end; ++index) {
        longer.push_back(prefix);
        longer.back().push_back(index);
      }
    elements = std::move(longer);
  }
  return elements;
}

class ElementImage {
public:
  explicit ElementImage(const LoweringState& state) : state_(state) {}

  // Labels every element of the shard: its coordinates, or the padding label.
  void seed(LowShardId shard) {
    const LowShard& seeded = state_.shard(shard);
    for (const auto& [coordinates, offset] : element_offsets(seeded))
      labels_[{shard, offset}] =
          is_logical(seeded.extents, coordinates) ? coordinates : PADDING_LABEL;
  }

  // Replays the transfers element by element in logical order, then the copies byte-span by
  // byte-span; an element read before anything wrote it fails the test.
  void replay(const TransferMap& transfers, const TileLocalCopies& copies) {
    for (const auto& [source, destinations] : transfers)
      for (const ShardView& destination : destinations)
        transfer(source, destination);
    for (const auto& [tile, copy] : copies)
      replay(copy);
  }

  void replay(const ExchangePhase& phase) {
    for (const LogicalExchange& exchange : phase.transfers)
      for (const ShardView& destination : exchange.destinations)
        transfer(exchange.source, destination);
  }

  void replay(const LocalCopy& copy) {
    const auto* strided = std::get_if<local_copy_pattern::Strided>(&copy.pattern);
    const std::uint32_t rows = strided ? strided->rows : 1;
    const std::uint32_t row_bytes = strided ? strided->row_bytes : copy.bytes;
    const std::uint32_t element_bytes = static_cast<std::uint32_t>(
        mid::precision::bytes(state_.shard(copy.source).tensor_type.format.precision));
    for (std::uint32_t row = 0; row < rows; ++row)
      for (std::uint32_t byte = 0; byte < row_bytes; byte += element_bytes) {
        const std::uint32_t from =
            copy.source_offset + row * (strided ? strided->source_stride : 0) + byte;
        const std::uint32_t into =
            copy.destination_offset + row * (strided ? strided->destination_stride : 0) + byte;
        write(copy.destination, into, read(copy.source, from));
      }
  }

  // What the element holds; nothing when it was never written.
  [[nodiscard]] std::optional<Coordinates> at(LowShardId shard, std::uint32_t offset) const {
    const auto found = labels_.find({shard, offset});
    if (found == labels_.end())
      return std::nullopt;
    return found->second;
  }

private:
  void transfer(const ShardView& source, const ShardView& destination) {
    const std::map<Coordinates, std::uint32_t> from = element_offsets(state_.shard(source.shard));
    const std::map<Coordinates, std::uint32_t> into =
        element_offsets(state_.shard(destination.shard));
    const std::vector<Coordinates> sent = logical_elements(source);
    const std::vector<Coordinates> received = logical_elements(destination);
    ASSERT_EQ(sent.size(), received.size()) << "transfer of unequal views";
    for (std::size_t index = 0; index < sent.size(); ++index)
      write(destination.shard, into.at(received[index]), read(source.shard, from.at(sent[index])));
  }

  Coordinates read(LowShardId shard, std::uint32_t offset) const {
    const std::optional<Coordinates> label = at(shard, offset);
    EXPECT_TRUE(label.has_value())
        << "shard " << shard.index() << " byte " << offset << " read before it was written";
    return label.value_or(Coordinates{});
  }

  void write(LowShardId shard, std::uint32_t offset, Coordinates label) {
    labels_[{shard, offset}] = std::move(label);
  }

  const LoweringState& state_;
  std::map<std::pair<LowShardId, std::uint32_t>, Coordinates> labels_;
};

} // namespace tavix_codegen::low::testing
