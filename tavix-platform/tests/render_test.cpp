// The derived rendering of records, variants and plain values.
#include "tavix_platform/render.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace render_fixture {

struct ValueId {
  std::uint32_t index;
};
// A record with one described field renders as its name followed by the value in parentheses, as
// in ValueId(3).
TAVIX_DESCRIBE(ValueId, index)

struct TensorShape {
  std::vector<std::uint32_t> dimensions;
};
TAVIX_DESCRIBE(TensorShape, dimensions)

struct PlanOffsetRange {
  std::uint64_t cycles;
  std::uint64_t maximum;
};
// A record with two named fields renders in the braced form, with each field's name before its
// value.
TAVIX_DESCRIBE(PlanOffsetRange, cycles, maximum)

struct TileError {
  std::uint32_t tile;
};
// The given name replaces the type's own in the output, so a TileError renders as Tile(1472).
TAVIX_DESCRIBE_AS(TileError, "Tile", tile)

struct DuplicateTile {};
// A record with no fields renders as its bare name.
TAVIX_DESCRIBE(DuplicateTile)

struct InvalidShape {
  std::string message;
};
TAVIX_DESCRIBE(InvalidShape, message)

struct Pair {
  int first;
  int second;
};
// The tuple form drops the field names even though there are two fields.
TAVIX_DESCRIBE_TUPLE(Pair, first, second)

enum class Order { RowMajor, Panel };
TAVIX_DESCRIBE_ENUM(Order, RowMajor, Panel)

struct Nested {
  // An optional renders as Some(...) when it holds a value and None when it is empty.
  std::optional<ValueId> source;
  std::vector<Order> orders;
  bool flag;
};
TAVIX_DESCRIBE(Nested, source, orders, flag)

using Error = std::variant<TileError, DuplicateTile, PlanOffsetRange>;

} // namespace render_fixture

namespace {

using render_fixture::DuplicateTile;
using render_fixture::Error;
using render_fixture::InvalidShape;
using render_fixture::Nested;
using render_fixture::Order;
using render_fixture::Pair;
using render_fixture::PlanOffsetRange;
using render_fixture::TensorShape;
using render_fixture::TileError;
using render_fixture::ValueId;
using tavix_platform::render;

TEST(Render, RecordsAndVariantsUseTheDerivedForm) {
  EXPECT_EQ(render(ValueId{3}), "ValueId(3)");
  EXPECT_EQ(render(TensorShape{{8, 4}}), "TensorShape([8, 4])");
  EXPECT_EQ(render(PlanOffsetRange{1, 2}), "PlanOffsetRange { cycles: 1, maximum: 2 }");
  // A variant renders only the alternative it holds, with no wrapper of its own.
  EXPECT_EQ(render(Error{TileError{1472}}), "Tile(1472)");
  EXPECT_EQ(render(Error{DuplicateTile{}}), "DuplicateTile");
  EXPECT_EQ(render(InvalidShape{"wrong input arity"}), "InvalidShape(\"wrong input arity\")");
  EXPECT_EQ(render(Pair{1, -2}), "Pair(1, -2)");
  EXPECT_EQ(render(Nested{ValueId{7}, {Order::Panel, Order::RowMajor}, true}),
            "Nested { source: Some(ValueId(7)), orders: [Panel, RowMajor], flag: true }");
  EXPECT_EQ(render(Nested{std::nullopt, {}, false}),
            "Nested { source: None, orders: [], flag: false }");
}

TEST(Render, PlainValues) {
  // Strings render quoted, with the quote, the backslash and the newline each escaped.
  EXPECT_EQ(render(std::string("a\"b\\\n")), "\"a\\\"b\\\\\\n\"");
  EXPECT_EQ(render(std::uint8_t{200}), "200");
  EXPECT_EQ(render(std::int64_t{-5}), "-5");
  // A float with a whole-number value keeps a ".0". Infinities render as "inf" and "-inf", and NaN
  // as "NaN".
  EXPECT_EQ(render(1.0f), "1.0");
  EXPECT_EQ(render(0.125), "0.125");
  EXPECT_EQ(render(-0.0f), "-0.0");
  EXPECT_EQ(render(std::numeric_limits<float>::infinity()), "inf");
  EXPECT_EQ(render(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(render(std::nan("")), "NaN");
  EXPECT_EQ(render(std::map<int, std::string>{{1, "x"}}), "{1: \"x\"}");
  // A set renders in its own sorted order, so {8, 1} comes out as {1, 8}.
  EXPECT_EQ(render(std::set<std::uint16_t>{8, 1}), "{1, 8}");
  EXPECT_EQ(render(std::set<int>{}), "{}");
  EXPECT_EQ(render(std::pair<int, bool>{4, false}), "(4, false)");
}

TEST(Render, FmtUsesTheDerivedForm) {
  // Formatting a described type or enum through fmt gives the same text as render.
  EXPECT_EQ(fmt::format("value {} at {}", ValueId{7}, Order::Panel), "value ValueId(7) at Panel");
}

} // namespace
