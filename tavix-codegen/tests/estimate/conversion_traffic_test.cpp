// The conversion-traffic record of small hand-worked conversions, each held against the
// estimate and against the scenario cases' per-tile reference.
#include "tavix_codegen/estimate/conversion_traffic.hpp"

#include <gtest/gtest.h>

#include "estimate/cases/conversion_traffic_reference.hpp"
#include "support.hpp"
#include "tavix_codegen/graph/tensor_shape.hpp"
#include "tavix_codegen/mid/layout.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_codegen::estimate {
namespace {

using graph::TensorShape;
using mid::Layout;
using mid::TensorTiling;
using test_support::F16;

// `layout` with the same tiling and memory but the elements of each tile in panel order.
Layout in_panel_order(Layout layout) {
  layout.order = mid::element_order::Panel{mid::PanelOrder::Output};
  return layout;
}

struct HandWorked {
  const char* name;
  TensorShape shape;
  Layout from;
  Layout to;
  ConversionTraffic expected;
};

// Every row below is 8 F16 elements, 16 bytes.
const HandWorked HAND_WORKED[] = {
    {"a layout into itself stays local",
     TensorShape{4, 8},
     Layout::row_sharded(2),
     Layout::row_sharded(2),
     {.maximum_routed_fragments = 1,
      .maximum_destination_bytes = 32,
      .maximum_local_bytes = 32,
      .maximum_intersections = 1,
      .maximum_local_intersections = 1}},
    // Rows 0 and 1 are local to one replica and remote to the other; every row is sent once,
    // and tiles 0 and 1 (then 2 and 3) pool on one bus.
    {"row shards gathered onto two replicas",
     TensorShape{4, 8},
     Layout::row_sharded(4),
     Layout::row_major(TensorTiling::replicated(2)),
     {.source_payload_bytes = 64,
      .maximum_source_payload_bytes = 16,
      .remote_fragments = 4,
      .maximum_source_fragments = 1,
      .maximum_source_bus_payload_bytes = 32,
      .maximum_source_bus_fragments = 2,
      .maximum_routed_fragments = 4,
      .maximum_destination_bytes = 64,
      .maximum_remote_destination_bytes = 48,
      .maximum_local_bytes = 16,
      .maximum_intersections = 4,
      .maximum_local_intersections = 1}},
    // Tiles 1 and 2 sit on different buses.
    {"three row shards gathered onto tile 0",
     TensorShape{3, 8},
     Layout::row_sharded(3),
     Layout::row_major(TensorTiling::replicated(1)),
     {.source_payload_bytes = 32,
      .maximum_source_payload_bytes = 16,
      .remote_fragments = 2,
      .maximum_source_fragments = 1,
      .maximum_source_bus_payload_bytes = 16,
      .maximum_source_bus_fragments = 1,
      .maximum_routed_fragments = 3,
      .maximum_destination_bytes = 48,
      .maximum_remote_destination_bytes = 32,
      .maximum_local_bytes = 16,
      .maximum_intersections = 3,
      .maximum_local_intersections = 1}},
    // The same shards in another element order: nothing moves, so no word is routed.
    {"a reordering in place routes nothing",
     TensorShape{4, 8},
     Layout::row_sharded(2),
     in_panel_order(Layout::row_sharded(2)),
     {.maximum_routed_fragments = 0,
      .maximum_destination_bytes = 32,
      .maximum_local_bytes = 32,
      .maximum_intersections = 1,
      .maximum_local_intersections = 1}},
};

TEST(ConversionTraffic, HandWorkedConversions) {
  for (const HandWorked& example : HAND_WORKED) {
    SCOPED_TRACE(example.name);
    EXPECT_EQ(conversion_traffic(example.shape, F16, example.from, example.to), example.expected);
    EXPECT_EQ(tests::conversion_traffic_reference(example.shape, F16, example.from, example.to),
              example.expected);
  }
}

// A tile of a linear layout holds one region per row it touches. The estimate charges a
// destination group its largest local piece, where the per-region reference sums them.
TEST(ConversionTraffic, LinearSourceIsChargedItsLargestLocalPiece) {
  // Tile 0 holds row 0 and the left half of row 1, tile 1 the right half of row 1 and row 2,
  // tile 2 row 3. Destination tile 0 takes half a row from tile 1, tile 1 row 3 from tile 2.
  const TensorShape shape{4, 8};
  const Layout from = Layout::logical_linear(3, 4);
  const Layout to = Layout::row_sharded(2);
  const ConversionTraffic expected{.source_payload_bytes = 24,
                                   .maximum_source_payload_bytes = 16,
                                   .remote_fragments = 2,
                                   .maximum_source_fragments = 1,
                                   .maximum_source_bus_payload_bytes = 16,
                                   .maximum_source_bus_fragments = 1,
                                   .maximum_routed_fragments = 3,
                                   .maximum_destination_bytes = 32,
                                   .maximum_remote_destination_bytes = 16,
                                   .maximum_local_bytes = 16,
                                   .maximum_intersections = 3,
                                   .maximum_local_intersections = 1};
  EXPECT_EQ(conversion_traffic(shape, F16, from, to), expected);

  const ConversionTraffic reference = tests::conversion_traffic_reference(shape, F16, from, to);
  EXPECT_EQ(reference.maximum_local_bytes, 24u);
  EXPECT_EQ(reference.maximum_local_intersections, 2u);
}

TEST(ConversionTraffic, BytesFollowThePrecision) {
  const mid::Precision f32 = mid::precision::F32{};
  const auto traffic = conversion_traffic(TensorShape{3, 8}, f32, Layout::row_sharded(3),
                                          Layout::row_major(TensorTiling::replicated(1)));
  ASSERT_TRUE(traffic.has_value());
  EXPECT_EQ(traffic->source_payload_bytes, 64u);
  EXPECT_EQ(traffic->maximum_destination_bytes, 96u);
}

TEST(ConversionTraffic, AbsentWhenEitherLayoutDoesNotFit) {
  const Layout mismatched = Layout::row_major(TensorTiling{
      .tile_count = 3,
      .replicas = 1,
      .axes = {mid::AxisTiling::create(mid::tensor_axis::FromEnd{2}, 2, 1, mid::Padding::Reject)}});
  EXPECT_FALSE(conversion_traffic(TensorShape{4, 8}, F16, mismatched, Layout::row_sharded(2)));
  EXPECT_FALSE(conversion_traffic(TensorShape{4, 8}, F16, Layout::row_sharded(2), mismatched));
}

TEST(ConversionTraffic, RendersEveryFieldByName) {
  EXPECT_EQ(tavix_platform::render(ConversionTraffic{.remote_fragments = 2}),
            "ConversionTraffic { source_payload_bytes: 0, maximum_source_payload_bytes: 0, "
            "remote_fragments: 2, maximum_source_fragments: 0, maximum_source_bus_payload_bytes: "
            "0, maximum_source_bus_fragments: 0, maximum_routed_fragments: 0, "
            "maximum_destination_bytes: 0, maximum_remote_destination_bytes: 0, "
            "maximum_local_bytes: 0, maximum_intersections: 0, maximum_local_intersections: 0 }");
}

} // namespace
} // namespace tavix_codegen::estimate
