// The instruction builder's boundary forms: constant loads, split additions, jumps, encoder
// limits and the address of the next word.
#include "tavix_codegen/tile_code.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace tavix_codegen {
namespace {

using namespace testing;

// One table row: the builder call to make on a fresh TileCode, the words that call must leave
// behind, and the rendered outcome expected from it.
struct BuilderCase {
  std::string_view name;
  // Returns the builder method's own result so it can be rendered through outcome and compared
  // against expected.
  std::function<std::expected<void, CodegenError>(TileCode&)> append;
  // Every failing row expects this list to be empty, so a rejected operand must append no word at
  // all.
  std::vector<std::uint32_t> words;
  // "ok" or the rendered error.
  std::string expected = "ok";
};

TEST(TileCode, AppendsEachFormAtItsBoundaries) {
  // Rows sit in pairs around each limit. setzi fits 0xFFFFF in one word but needs three for
  // 0x100000 and above. add_unsigned appends nothing for 0, one word for 0x7FFF, two for 0x8000
  // and three for 0x10000. call and brz accept 0x1FFFFC but reject 0x200000 and targets not
  // divisible by four. A long jump is the same three-word constant load followed by one more word.
  const std::vector<BuilderCase> cases = {
      // Constant loads.
      {"setzi largest short immediate",
       [](TileCode& c) { return c.setzi(0, 0xFFFFF); },
       {0x190FFFFF}},
      {"setzi smallest long immediate",
       [](TileCode& c) { return c.setzi(0, 0x100000); },
       {0x19000100, 0x4200A00C, 0x22000000}},
      {"setzi long immediate",
       [](TileCode& c) { return c.setzi(2, 0x12345678); },
       {0x19212345, 0x4222A00C, 0x22220678}},
      {"setzi all ones",
       [](TileCode& c) { return c.setzi(0, 0xFFFFFFFF); },
       {0x190FFFFF, 0x4200A00C, 0x22000FFF}},
      {"setzi register 16",
       [](TileCode& c) { return c.setzi(16, 1); },
       {},
       schedule_text("setzi operand")},
      // Additions.
      {"add_unsigned 0", [](TileCode& c) { return c.add_unsigned(0, 0); }, {}},
      {"add_unsigned 0x7FFF", [](TileCode& c) { return c.add_unsigned(0, 0x7FFF); }, {0x22007FFF}},
      {"add_unsigned 0x8000",
       [](TileCode& c) { return c.add_unsigned(0, 0x8000); },
       {0x22007FFF, 0x22000001}},
      {"add_unsigned 0x10000",
       [](TileCode& c) { return c.add_unsigned(3, 0x10000); },
       {0x22337FFF, 0x22337FFF, 0x22330002}},
      {"add_immediate -32768",
       [](TileCode& c) { return c.add_immediate(11, 11, -32768); },
       {0x22BB8000}},
      {"add_immediate 32768",
       [](TileCode& c) { return c.add_immediate(0, 0, 32768); },
       {},
       schedule_text("add immediate operand")},
      {"add_immediate register 16",
       [](TileCode& c) { return c.add_immediate(16, 0, 1); },
       {},
       schedule_text("add register operand")},
      // Branches and calls.
      {"call highest target", [](TileCode& c) { return c.call(0x1FFFFC, 10); }, {0x18A7FFFF}},
      {"call 0x200000",
       [](TileCode& c) { return c.call(0x200000, 10); },
       {},
       schedule_text("call operand")},
      {"call unaligned target",
       [](TileCode& c) { return c.call(0x50002, 10); },
       {},
       schedule_text("call operand")},
      {"brz highest target", [](TileCode& c) { return c.brz(0, 0x1FFFFC); }, {0x1307FFFF}},
      {"brz 0x200000",
       [](TileCode& c) { return c.brz(0, 0x200000); },
       {},
       schedule_text("brz operand")},
      {"brz unaligned target",
       [](TileCode& c) { return c.brz(0, 0x50001); },
       {},
       schedule_text("brz operand")},
      {"jump short target", [](TileCode& c) { return c.jump(0x50004); }, {0x19050004, 0x43000000}},
      {"jump long target",
       [](TileCode& c) { return c.jump(0x100000); },
       {0x19000100, 0x4200A00C, 0x22000000, 0x43000000}},
      // Frame slots.
      {"ld32 highest slot", [](TileCode& c) { return c.ld32(0, 11, 15, 4095); }, {0x01B0FFFF}},
      {"ld32 slot 4096",
       [](TileCode& c) { return c.ld32(0, 11, 15, 4096); },
       {},
       schedule_text("ld32 operand")},
      {"st32 highest slot", [](TileCode& c) { return c.st32(0, 11, 15, 4095); }, {0x4FB0FFFF}},
      {"st32 slot 4096",
       [](TileCode& c) { return c.st32(0, 11, 15, 4096); },
       {},
       schedule_text("st32 operand")},
      // Special registers and constant words.
      {"put special 0xA7 from the zero register",
       [](TileCode& c) { return c.put_special(0xA7, 15); },
       {0x43F080A7}},
      {"put special from register 16",
       [](TileCode& c) { return c.put_special(0xA7, 16); },
       {},
       schedule_text("put source register")},
      {"constant word",
       [](TileCode& c) -> std::expected<void, CodegenError> {
         // instruction returns nothing, so the lambda supplies the success itself; the word must
         // land in code.words exactly as passed.
         c.instruction(0x41801001);
         return {};
       },
       {0x41801001}},
  };
  for (const BuilderCase& test : cases) {
    // A fresh builder for each row keeps words appended by one case out of the next case's
    // comparison.
    TileCode code;
    // The row name is streamed into both messages so a failure can be traced back to its table
    // entry.
    EXPECT_EQ(outcome(test.append(code)), test.expected) << test.name;
    EXPECT_EQ(code.words, test.words) << test.name;
  }
}

// address(base) is the byte address of the next word to be appended: base plus four for every word
// already held.
TEST(TileCode, AddressOfTheNextWord) {
  TileCode code;
  // With no words held, the next word sits at base itself.
  EXPECT_EQ(code.address(0x52000), 0x52000u);
  code.words = {0, 0, 0};
  // Three words from 0x52000 give 0x52000 + 3 * 4 = 0x5200C.
  EXPECT_EQ(code.address(0x52000), 0x5200Cu);

  code.words = {0};
  // One word from 0xFFFFFFF8 gives 0xFFFFFFFC, the last address that still fits in 32 bits.
  EXPECT_EQ(code.address(0xFFFFFFF8), 0xFFFFFFFCu);
  // From 0xFFFFFFFC the next word would lie past 2^32, so an error is reported instead of a result
  // that wraps around to zero.
  EXPECT_EQ(outcome(code.address(0xFFFFFFFC)), invalid_text("generated code address overflow"));
}

} // namespace
} // namespace tavix_codegen
