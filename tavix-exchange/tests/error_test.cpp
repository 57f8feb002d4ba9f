// The derived rendering of the library's error: variant name, then its fields.
#include "tavix_exchange/error.hpp"
#include "tavix_platform/render.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tavix_exchange {
namespace {

TEST(ExchangeErrorRendering, ShowsVariantAndFields) {
  const std::vector<std::pair<ExchangeError, std::string>> cases = {
      {exchange_error::Tile{1472}, "Tile(1472)"},
      {exchange_error::DuplicateTile{}, "DuplicateTile"},
      {exchange_error::Count{4149}, "Count(4149)"},
      {exchange_error::ReceiverSet{}, "ReceiverSet"},
      {exchange_error::Schedule{"sender delay"}, "Schedule(\"sender delay\")"},
      {exchange_error::PlanOffsetRange{1, 2}, "PlanOffsetRange { cycles: 1, maximum: 2 }"},
      {exchange_error::Address{1048576}, "Address(1048576)"},
      {exchange_error::HostPacket{}, "HostPacket"},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const auto& [error, rendering] = cases[index];
    // The variants keep the declared order that wrapping errors and matches rely on.
    EXPECT_EQ(error.index(), index);
    EXPECT_EQ(tavix_platform::render(error), rendering);
  }
}

} // namespace
} // namespace tavix_exchange
