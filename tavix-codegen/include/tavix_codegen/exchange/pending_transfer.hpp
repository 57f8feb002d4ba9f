// The unit of exchange scheduling: one word-aligned chunk read from one tile and written to
// one or more others. A transfer's index in its phase's pending list is its identity in every
// part of the stage and of the order searches.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "tavix_codegen/low/ids.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::exchange {

// One receiving tile and the byte address the chunk lands at there. Lists of destinations
// compare element by element, tile first.
struct TransferDestination {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  auto operator<=>(const TransferDestination&) const = default;
};
TAVIX_DESCRIBE_TUPLE_AS(TransferDestination, "", tile, address)

// The tiles a transfer touches: its source, then every destination tile in list order. A tile
// named twice is visited twice, so sums over it count it twice.
class TransferTiles {
public:
  class iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::uint16_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::uint16_t;

    iterator() = default;
    iterator(const TransferTiles* tiles, std::size_t position)
        : tiles_(tiles), position_(position) {}

    std::uint16_t operator*() const {
      return position_ == 0 ? tiles_->source_ : tiles_->destinations_[position_ - 1].tile;
    }
    iterator& operator++() {
      ++position_;
      return *this;
    }
    iterator operator++(int) {
      iterator previous = *this;
      ++position_;
      return previous;
    }
    bool operator==(const iterator& other) const { return position_ == other.position_; }

  private:
    const TransferTiles* tiles_ = nullptr;
    std::size_t position_ = 0;
  };

  TransferTiles(std::uint16_t source, std::span<const TransferDestination> destinations)
      : source_(source), destinations_(destinations) {}

  [[nodiscard]] iterator begin() const { return iterator(this, 0); }
  [[nodiscard]] iterator end() const { return iterator(this, destinations_.size() + 1); }
  [[nodiscard]] std::size_t size() const { return destinations_.size() + 1; }

private:
  std::uint16_t source_;
  std::span<const TransferDestination> destinations_;
};

struct PendingTransfer {
  std::uint16_t source = 0;
  // In a phase rebuilt from a snapshot, the shard id whose index is the transfer's index.
  low::LowShardId source_shard;
  // Byte offset of the chunk inside the source shard; 0 in a rebuilt phase.
  std::uint32_t source_offset = 0;
  // At least one, in the order of the logical exchange's destination views.
  std::vector<TransferDestination> destinations;
  std::uint32_t source_address = 0;
  // 1 to 4148.
  std::uint32_t words = 0;

  // Views the transfer, which must outlive the result.
  [[nodiscard]] TransferTiles tiles() const { return TransferTiles(source, destinations); }

  bool operator==(const PendingTransfer&) const = default;
};
TAVIX_DESCRIBE(PendingTransfer, source, source_shard, source_offset, destinations, source_address,
               words)

} // namespace tavix_codegen::exchange
