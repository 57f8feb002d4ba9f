// The one-word exchange program of an inactive tile.
#include "tavix_codegen/exchange/inactive.hpp"

#include "tavix_exchange/constants.hpp"

namespace tavix_codegen::exchange {

std::vector<std::uint32_t> inactive_exchange_program() {
  return {tavix_exchange::RETURN_INSTRUCTION};
}

} // namespace tavix_codegen::exchange
