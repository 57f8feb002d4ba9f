// The mid-level cases' support: the column-parity cost model alone and behind the memoizing
// wrapper, the random format generator, the two program checks, and the requirement that stops a
// case on a failed call.
#include "mid/cases/mid_case_support.hpp"

#include <cstdint>
#include <expected>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "case_requirement.hpp"
#include "tavix_codegen/cost/memoized_cost_model.hpp"
#include "tavix_platform/invariant.hpp"

namespace tavix_codegen::mid::tests {
namespace {

// An F8E4M3 precision, used as a third multiply precision next to F16 and F32.
const Precision F8 = precision::F8E4M3{-3};

// Prices one matrix product with default dispatch and requirements and no inputs. Only the
// multiply precision and the output's last extent vary, on an 8 x last_extent F16 output kept on
// one tile.
std::uint64_t gemm_cycles(const cost::CostModel& costs, Precision multiply,
                          std::uint32_t last_extent) {
  const TensorType output = TensorType::create({8, last_extent}, F16, Layout::row_sharded(1));
  return costs.operator_cycles(mid_operator::Gemm{.options = {}, .multiply = multiply},
                               OperatorDispatch{}, OperatorRequirements{}, {}, output);
}

// The rows give the pricing: F32 costs 1 on an even last extent (64) and 0 on an odd one (63 or
// 1). F16 is the reverse, and F8 costs 1 on either parity. The output's own F16 precision never
// enters the price.
TEST(ColumnParityCost, PricesOnlyTheMultiplyPrecisionOfMatrixProducts) {
  const ColumnParityCost costs;
  struct Row {
    Precision multiply;
    std::uint32_t last_extent;
    std::uint64_t cycles;
  };
  for (const Row& row : {Row{F16, 64, 0}, Row{F32, 64, 1}, Row{F32, 63, 0}, Row{F16, 63, 1},
                         Row{F32, 1, 0}, Row{F8, 64, 1}, Row{F8, 63, 1}})
    EXPECT_EQ(gemm_cycles(costs, row.multiply, row.last_extent), row.cycles)
        << tavix_platform::render(row.multiply) << " ending in " << row.last_extent;

  // A rank-0 output is never read for the other operators.
  const TensorType scalar = TensorType::create({}, F32, Layout::row_sharded(1));
  // Each non-product operator is asked on a scalar output and must return 0.
  for (const MidOperator& other :
       {MidOperator{mid_operator::Gelu{}}, MidOperator{mid_operator::Add{}},
        MidOperator{mid_operator::SplitHeads{}}, MidOperator{mid_operator::FlashAttention{}}})
    EXPECT_EQ(costs.operator_cycles(other, OperatorDispatch{}, OperatorRequirements{}, {}, scalar),
              0u);
}

TEST(ColumnParityCost, ConversionsAreFreeAlsoBehindTheWrapper) {
  const ColumnParityCost costs;
  // The wrapper must hand back the wrapped model's answers, whether or not it has seen the
  // arguments before.
  const cost::MemoizedCostModel memoized(costs, 64);
  const TensorType input = TensorType::create({64, 64}, F16, Layout::row_sharded(2));
  // A precision cast and a direct retile both cost nothing; the retile returns a
  // default-constructed RearrangementCost.
  EXPECT_EQ(memoized.cast_cycles(input, F32), 0u);
  EXPECT_EQ(memoized.rearrangement_cost({64, 64}, F16, ConversionStrategy::DirectRetile,
                                        Layout::row_sharded(2), Layout::row_sharded(64)),
            cost::RearrangementCost{});
  // Through the wrapper, 63 columns still give 0 for F32 and 1 for F16, exactly as the direct
  // table does.
  EXPECT_EQ(gemm_cycles(memoized, F32, 63), 0u);
  EXPECT_EQ(gemm_cycles(memoized, F16, 63), 1u);
}

// For one tile, the generator must reach exactly 2 tilings x 2 memory classes x 2 precisions = 8
// row-major formats. Any extra format, or any one never drawn, fails the set comparison.
TEST(RandomFormat, DrawsEveryRowMajorShapeOfOneTile) {
  tavix_platform::CaseRng rng(1);
  std::set<TensorFormat> seen;
  // 400 draws against 8 possible formats.
  for (int draw = 0; draw < 400; ++draw)
    seen.insert(random_format(rng, 1));
  std::set<TensorFormat> expected;
  for (const TensorTiling& tiling :
       {TensorTiling::replicated(1), TensorTiling::sharded(tensor_axis::FromEnd{2}, 1)})
    for (const MemoryClass memory_class :
         {MemoryClass::Tavix21Standard, MemoryClass::Tavix21Interleaved})
      for (const Precision& precision : {F16, F32}) {
        Layout layout = Layout::row_major(tiling);
        layout.memory_class = memory_class;
        expected.insert(format(precision, layout));
      }
  EXPECT_EQ(seen, expected);
}

// Graph value 0 as mid value 0 in F16, cast to F32 as value 1, rearranged to 2 tiles as value 2.
MidGraph converted_program() {
  // Every value keeps the 8 x 8 shape, so each of the two conversions changes exactly one
  // property: first the precision, then the tile count from four to two.
  const Layout four = Layout::row_sharded(4);
  const Layout two = Layout::row_sharded(2);
  MidGraph program;
  for (const auto& [position, type] : {std::pair{0u, TensorType::create({8, 8}, F16, four)},
                                       std::pair{1u, TensorType::create({8, 8}, F32, four)},
                                       std::pair{2u, TensorType::create({8, 8}, F32, two)}})
    program.values.push_back(
        MidValue{MidValueId{position}, type, graph::ValueId{0}, MidValueId{0}});
  // Operations are listed in order, so each conversion's input is the result of the one before.
  program.operations = {
      MidOperation{.inputs = {MidValueId{0}},
                   .results = {MidValueId{1}},
                   .kind = mid_operation_kind::CastPrecision{F16, F32}},
      MidOperation{.inputs = {MidValueId{1}},
                   .results = {MidValueId{2}},
                   .kind = mid_operation_kind::Rearrange{four, two}},
  };
  return program;
}

TEST(AssertConversionsAreExplicit, AcceptsHonestConversionsAndRejectsHiddenChanges) {
  MidGraph program = converted_program();
  // Both the whole operation list and an empty list must pass; with no operations there is nothing
  // to check.
  EXPECT_NO_THROW(assert_conversions_are_explicit(program, program.operations));
  EXPECT_NO_THROW(assert_conversions_are_explicit(program, {}));

  // Pointing the cast's result at value 2 makes it change the layout as well, from four tiles to
  // two. Dropping the rearrange leaves the cast as the only conversion that could declare that
  // change.
  MidGraph cast_moves_layout = program;
  cast_moves_layout.operations[0].results = {MidValueId{2}};
  cast_moves_layout.operations.resize(1);
  EXPECT_THROW(assert_conversions_are_explicit(cast_moves_layout, cast_moves_layout.operations),
               tavix_platform::InvariantViolation);

  MidGraph wrong_declaration = program;
  // The rearrange claims a source of eight tiles while its input, value 1, sits on four.
  wrong_declaration.operations[1].kind =
      mid_operation_kind::Rearrange{Layout::row_sharded(8), Layout::row_sharded(2)};
  EXPECT_THROW(assert_conversions_are_explicit(wrong_declaration, wrong_declaration.operations),
               tavix_platform::InvariantViolation);

  // A conversion with two results is not checked.
  wrong_declaration.operations[1].results.push_back(MidValueId{0});
  // The same false declaration now passes, because the conversion has a second result.
  EXPECT_NO_THROW(assert_conversions_are_explicit(wrong_declaration, wrong_declaration.operations));
}

TEST(AssertOperatorSignature, ComparesTheCountBeforeAnyFormat) {
  const MidGraph program = converted_program();
  // An operation with three inputs and one result, used only for its value ids.
  MidOperation three_inputs{.inputs = {MidValueId{0}, MidValueId{1}, MidValueId{2}},
                            .results = {MidValueId{2}}};
  const std::vector<TensorFormat> formats = {program.values[0].tensor_type.format,
                                             program.values[1].tensor_type.format,
                                             program.values[2].tensor_type.format};
  // Formats taken straight from values 0 to 2 match, so only the declared result format is varied
  // next. Value 0's format differs from value 2's in precision and tile count.
  EXPECT_NO_THROW(assert_operator_signature(program, three_inputs, formats, formats[2]));
  EXPECT_THROW(assert_operator_signature(program, three_inputs, formats, formats[0]),
               tavix_platform::InvariantViolation);
  try {
    // Two formats for three inputs, where the two given formats match. The message must name the
    // input count, so the count is checked before the formats.
    assert_operator_signature(program, three_inputs, std::span(formats).first(2), formats[2]);
    ADD_FAILURE() << "a missing input format passed";
  } catch (const tavix_platform::InvariantViolation& violation) {
    EXPECT_NE(std::string(violation.what()).find("input count"), std::string::npos)
        << violation.what();
  }
}

// Runs `call`, which must stop the case, and returns the violation's location and text without
// the location prefix.
template <typename Call> std::pair<std::source_location, std::string> stopped(const Call& call) {
  try {
    call();
  } catch (const tavix_platform::InvariantViolation& violation) {
    const std::string text = violation.what();
    // The text begins with a location prefix. Only what follows its first ": " is kept, so
    // separators later in the message, as in the worded requirement's message, survive.
    return {violation.location(), text.substr(text.find(": ") + 2)};
  }
  // A call that returns normally records a failure and yields an empty pair.
  ADD_FAILURE() << "the call did not stop the case";
  return {};
}

TEST(Required, YieldsTheValueOrStopsAtTheCallerWithTheFailureAndTheError) {
  // On success, the value is returned unchanged; a void success returns without stopping.
  EXPECT_EQ(required(std::expected<int, std::string>(7)), 7);
  required(std::expected<void, std::string>());

  std::uint_least32_t line = 0;
  const auto [location, text] = stopped([&] {
    // The expected line is the next one, holding the required call. The reported location must be
    // the caller's, not a line inside the support code.
    line = std::source_location::current().line() + 1;
    (void)required(std::expected<int, std::string>(std::unexpected("no input")));
  });
  // The default wording quotes the error after "graph builder failed".
  EXPECT_EQ(text, "graph builder failed: \"no input\"");
  EXPECT_EQ(location.line(), line);
  EXPECT_STREQ(location.file_name(), std::source_location::current().file_name());

  // The failure is formatted from the call's arguments, the error shown in the given words.
  struct Exclaimed {
    // Appends "!" to the error, so the test can see that the given wording was used.
    std::string operator()(const std::string& error) const { return error + "!"; }
  };
  // The format takes its two placeholders from the int and string_view arguments passed after the
  // result.
  constexpr case_support::WordedRequirement<Exclaimed, int, std::string_view> stage{
      "case {}: {} failed"};
  // The arguments 3 and "place" fill the format. The error appears as "gone!", not quoted as in
  // the default wording.
  EXPECT_EQ(stopped([&] {
              stage(std::expected<void, std::string>(std::unexpected("gone")), 3, "place");
            }).second,
            "case 3: place failed: gone!");
}

} // namespace
} // namespace tavix_codegen::mid::tests
