// One step of a tile's work list, and the list itself. Work lists are the bulk of a program
// (every phase appears on every tile), so a step is packed into eight bytes: a tag, the
// checkpoint's breakpoint and one u32 id. It reads like a tagged union through its
// alternatives in `tile_work` and `visit`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tavix_codegen/graph/ids.hpp"
#include "tavix_codegen/low/ids.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::low {

namespace tile_work {
struct Exchange {
  ExchangePhaseId phase;
  bool operator==(const Exchange&) const = default;
};
TAVIX_DESCRIBE(Exchange, phase)

struct LocalCopy {
  LocalCopyId copy;
  bool operator==(const LocalCopy&) const = default;
};
TAVIX_DESCRIBE(LocalCopy, copy)

struct Kernel {
  KernelRunId run;
  bool operator==(const Kernel&) const = default;
};
TAVIX_DESCRIBE(Kernel, run)

struct Repeat {
  RepeatRunId run;
  bool operator==(const Repeat&) const = default;
};
TAVIX_DESCRIBE(Repeat, run)

// A diagnostic stop after a graph operation; the breakpoint is 0 or 1.
struct Checkpoint {
  graph::OperationId operation;
  std::uint8_t breakpoint = 0;
  bool operator==(const Checkpoint&) const = default;
};
TAVIX_DESCRIBE(Checkpoint, operation, breakpoint)
} // namespace tile_work

class TileWork {
public:
  // The alternatives' order.
  enum class Kind : std::uint8_t { Exchange, LocalCopy, Kernel, Repeat, Checkpoint };

  // Implicit, as a variant converts from its alternatives.
  constexpr TileWork(tile_work::Exchange work) : kind_(Kind::Exchange), id_(work.phase.index()) {}
  constexpr TileWork(tile_work::LocalCopy work) : kind_(Kind::LocalCopy), id_(work.copy.index()) {}
  constexpr TileWork(tile_work::Kernel work) : kind_(Kind::Kernel), id_(work.run.index()) {}
  constexpr TileWork(tile_work::Repeat work) : kind_(Kind::Repeat), id_(work.run.index()) {}
  constexpr TileWork(tile_work::Checkpoint work)
      : kind_(Kind::Checkpoint), breakpoint_(work.breakpoint), id_(work.operation.index) {}

  [[nodiscard]] constexpr Kind kind() const { return kind_; }

  // Calls `visitor` with the step's alternative; every call must return the same type.
  template <typename Visitor> decltype(auto) visit(Visitor&& visitor) const {
    switch (kind_) {
    case Kind::Exchange:
      return visitor(tile_work::Exchange{ExchangePhaseId::from_index(id_)});
    case Kind::LocalCopy:
      return visitor(tile_work::LocalCopy{LocalCopyId::from_index(id_)});
    case Kind::Kernel:
      return visitor(tile_work::Kernel{KernelRunId::from_index(id_)});
    case Kind::Repeat:
      return visitor(tile_work::Repeat{RepeatRunId::from_index(id_)});
    case Kind::Checkpoint:
      break;
    }
    return visitor(tile_work::Checkpoint{graph::OperationId{id_}, breakpoint_});
  }

  // The alternative when the step holds it.
  template <typename Alternative> [[nodiscard]] std::optional<Alternative> get_if() const {
    return visit([](const auto& work) -> std::optional<Alternative> {
      if constexpr (std::is_same_v<std::decay_t<decltype(work)>, Alternative>)
        return work;
      else
        return std::nullopt;
    });
  }

  constexpr bool operator==(const TileWork&) const = default;

private:
  Kind kind_;
  std::uint8_t breakpoint_ = 0;
  std::uint32_t id_ = 0;
};

// Renders as its alternative, e.g. "Exchange(ExchangePhaseId(3))".
void tavix_render(std::string& out, const TileWork& work);

// A tile's work, executed in order; a repeat body is a list of the same tile.
struct TileWorkList {
  std::uint16_t tile = 0;
  std::vector<TileWork> work;

  bool operator==(const TileWorkList&) const = default;
};
TAVIX_DESCRIBE(TileWorkList, tile, work)

} // namespace tavix_codegen::low
