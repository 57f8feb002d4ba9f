// The one error of the exchange stage and its order searches. Variants carry the offending
// value or, for the snapshot checks and the standalone scheduler, a message; the error has no
// sentence of its own and shows in its derived form. Errors of the encoder library and of the
// storage mapping convert implicitly into `Exchange` and `Storage`, so their fallible calls
// propagate unchanged through TAVIX_TRY. The stage wraps the error of one logical exchange in
// `Transfer`, which names the phase, the exchange and why the exchange exists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "tavix_codegen/low/ids.hpp"
#include "tavix_codegen/low/provenance.hpp"
#include "tavix_codegen/storage/storage_error.hpp"
#include "tavix_exchange/error.hpp"
#include "tavix_platform/describe.hpp"

namespace tavix_codegen::exchange {

namespace exchange_lowering_error {
struct Exchange {
  tavix_exchange::ExchangeError error;
  Exchange(tavix_exchange::ExchangeError exchange_error) : error(std::move(exchange_error)) {}
  bool operator==(const Exchange&) const = default;
};
TAVIX_DESCRIBE(Exchange, error)

struct Storage {
  storage::StorageError error;
  Storage(storage::StorageError storage_error) : error(std::move(storage_error)) {}
  bool operator==(const Storage&) const = default;
};
TAVIX_DESCRIBE(Storage, error)

// A source or destination shard, or a shard an iterated repeat input names, has no address.
struct UnplacedShard {
  bool operator==(const UnplacedShard&) const = default;
};
TAVIX_DESCRIBE(UnplacedShard)

// A destination on a read-only alias, or a destination tile outside the program.
struct InvalidDestination {
  bool operator==(const InvalidDestination&) const = default;
};
TAVIX_DESCRIBE(InvalidDestination)

// A chunk that does not start or end on a word, or holds no word.
struct UnalignedPayload {
  bool operator==(const UnalignedPayload&) const = default;
};
TAVIX_DESCRIBE(UnalignedPayload)

struct SizeMismatch {
  bool operator==(const SizeMismatch&) const = default;
};
TAVIX_DESCRIBE(SizeMismatch)

// Address, size, delay, word-offset or transfer-index arithmetic that leaves its type, and an
// order of the wrong length.
struct Overflow {
  bool operator==(const Overflow&) const = default;
};
TAVIX_DESCRIBE(Overflow)

struct IncompatibleRepeatRows {
  bool operator==(const IncompatibleRepeatRows&) const = default;
};
TAVIX_DESCRIBE(IncompatibleRepeatRows)

struct DiagnosticTile {
  std::uint16_t tile = 0;
  bool operator==(const DiagnosticTile&) const = default;
};
TAVIX_DESCRIBE(DiagnosticTile, tile)

struct InvalidSnapshot {
  std::string message;
  bool operator==(const InvalidSnapshot&) const = default;
};
TAVIX_DESCRIBE(InvalidSnapshot, message)

struct Invariant {
  std::string message;
  bool operator==(const Invariant&) const = default;
};
TAVIX_DESCRIBE(Invariant, message)

struct Transfer;
} // namespace exchange_lowering_error

using ExchangeLoweringError =
    std::variant<exchange_lowering_error::Exchange, exchange_lowering_error::Storage,
                 exchange_lowering_error::UnplacedShard,
                 exchange_lowering_error::InvalidDestination,
                 exchange_lowering_error::UnalignedPayload, exchange_lowering_error::SizeMismatch,
                 exchange_lowering_error::Overflow, exchange_lowering_error::IncompatibleRepeatRows,
                 exchange_lowering_error::DiagnosticTile, exchange_lowering_error::InvalidSnapshot,
                 exchange_lowering_error::Invariant, exchange_lowering_error::Transfer>;

namespace exchange_lowering_error {
// Logical exchange `transfer` (its index in the phase's list) of phase `phase` failed with
// `error`; `provenance` is the phase's, the operation, value and reason the exchange serves.
// The error is held by pointer because it is of the union this record belongs to; records
// compare by the error they hold.
struct Transfer {
  low::ExchangePhaseId phase;
  std::uint64_t transfer = 0;
  low::WorkProvenance provenance;
  std::shared_ptr<const ExchangeLoweringError> error;

  friend bool operator==(const Transfer& left, const Transfer& right) {
    return left.phase == right.phase && left.transfer == right.transfer &&
           left.provenance == right.provenance &&
           (left.error == right.error ||
            (left.error && right.error && *left.error == *right.error));
  }
};
TAVIX_DESCRIBE(Transfer, phase, transfer, provenance, error)
} // namespace exchange_lowering_error

} // namespace tavix_codegen::exchange
