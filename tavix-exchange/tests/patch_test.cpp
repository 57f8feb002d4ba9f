// Address patching of plan rows and programs, address groups and normalisation.
#include "tavix_exchange/patch.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavix_exchange/instruction.hpp"
#include "tavix_exchange/topology.hpp"
#include "tavix_platform/render.hpp"

namespace tavix_exchange {
namespace {

using tavix_platform::render;
using testing::outcome;

std::string address_text(std::uint32_t address) {
  return render(ExchangeError(exchange_error::Address{address}));
}

const PlanRow POINT_SENDER = {0x41800003, 0x40A0008B, 0x78000001, 0x43A00000, 0, 0, 0, 0, 0};
const PlanRow MULTICAST_RECEIVER = {0x41800003, 0x6400C000, 0x64024640, 0x61494000, 0x40A0000E,
                                    0x43A00000, 0,          0,          0};

TEST(PatchSenderAddress, WritesTheWordAddressIntoTheSend) {
  PlanRow row = POINT_SENDER;
  ASSERT_TRUE(patch_sender_address(row, 0x586E0).has_value());
  EXPECT_EQ(row[2], 0x780B0DC1u);
  EXPECT_EQ((row[2] >> 3) & 0x3FFFF, 0x161B8u);

  PlanRow largest = POINT_SENDER;
  ASSERT_TRUE(patch_sender_address(largest, 0xFFFFC).has_value());
  EXPECT_EQ(largest[2], 0x781FFFF9u);
}

// Unaligned addresses, addresses past the 18-bit word field and rows without a SEND all fail
// with the address, and leave the row as it was.
TEST(PatchSenderAddress, RefusalsLeaveTheRowUnchanged) {
  PlanRow only_offset_send = {0x41800003, 0x70000001, 0x43A00000, 0, 0, 0, 0, 0, 0};
  const std::vector<std::pair<PlanRow, std::uint32_t>> cases = {
      {POINT_SENDER, 0x586E2},  {POINT_SENDER, 0x586E1},    {POINT_SENDER, 0x100000},
      {POINT_SENDER, 0x7FFFFC}, {POINT_SENDER, 0xFFFFFFFC}, {only_offset_send, 0x586E0},
  };
  for (const auto& [original, address] : cases) {
    PlanRow row = original;
    EXPECT_EQ(outcome(patch_sender_address(row, address)), address_text(address))
        << std::hex << address;
    EXPECT_EQ(row, original) << std::hex << address;
  }
}

TEST(PatchSenderInstruction, AcceptsSendsAndAddressCarryingPairsOnly) {
  struct Case {
    std::uint32_t word;
    std::uint32_t address;
    std::uint32_t patched; // 0: refused
  };
  const std::vector<Case> cases = {
      {0x78000001, 0x586E0, 0x780B0DC1},
      {0x78000001, 0xFFFFC, 0x781FFFF9},
      // Direction, count and select bits stay; only bits 3 to 20 change.
      {0xFFFFFFFF, 0x0, 0xFFE00007},
      {0xF7E00003, 0x40, 0xF7E00083},
      {0xF7E00000, 0x40, 0},         // a pair with send control 0 carries no address
      {0x70000001, 0x40, 0},         // SEND-with-offset
      {0x70100000, 0x40, 0},         // SENDPIC
      {0x61494000, 0x40, 0},         // PIC delay
      {RETURN_INSTRUCTION, 0x40, 0}, // anything else
      // Word address 0x40000 and above would lose its top bits: never truncated.
      {0x78000001, 0x100000, 0},
      {0x78000001, 0x7FFFFC, 0},
      {0x78000001, 0x586E2, 0},
  };
  for (const Case& test : cases) {
    std::uint32_t word = test.word;
    const auto result = patch_sender_instruction(word, test.address);
    if (test.patched == 0) {
      EXPECT_EQ(outcome(result), address_text(test.address)) << std::hex << test.word;
      EXPECT_EQ(word, test.word);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << std::hex << test.word;
    EXPECT_EQ(word, test.patched) << std::hex << test.word;
  }
}

TEST(PatchReceiverAddress, WritesOnlyTheFirstPointer) {
  PlanRow row = MULTICAST_RECEIVER;
  ASSERT_TRUE(patch_receiver_address(row, 0x50018).has_value());
  EXPECT_EQ(row[3], 0x61494006u);
  PlanRow two_pointers = MULTICAST_RECEIVER;
  two_pointers[4] = 0x61494000;
  ASSERT_TRUE(patch_receiver_address(two_pointers, 0xFFFFC).has_value());
  EXPECT_EQ(two_pointers[3], 0x614BFFFFu);
  EXPECT_EQ(two_pointers[4], 0x61494000u);

  // A completed point-to-point row: its one PIC has operand 0.
  const auto plan = Topology::k720().point_to_point(0, 1, 1);
  ASSERT_TRUE(plan.has_value());
  auto point_row = finalize_point_receiver(plan->receiver, 0);
  ASSERT_TRUE(point_row.has_value());
  ASSERT_TRUE(patch_receiver_address(*point_row, 0x586E0).has_value());
  EXPECT_EQ((*point_row)[3], 0x619161B8u);
}

TEST(PatchReceiverAddress, RefusalsLeaveTheRowUnchanged) {
  const std::vector<std::pair<PlanRow, std::uint32_t>> cases = {
      {MULTICAST_RECEIVER, 0x100000},
      {MULTICAST_RECEIVER, 0x586E2},
      {POINT_SENDER, 0x586E0}, // no PIC delay
  };
  for (const auto& [original, address] : cases) {
    PlanRow row = original;
    EXPECT_EQ(outcome(patch_receiver_address(row, address)), address_text(address));
    EXPECT_EQ(row, original);
  }
}

struct GroupCase {
  std::string name;
  std::vector<std::uint32_t> words;
  std::vector<SenderAddressGroup> groups;
};

// SEND 64 words, SEND-with-offset 10 words, then a pair sending 20 words: the pair's words
// start 74 words (296 bytes) into the message.
TEST(SenderAddressGroups, OneGroupPerOutgoingMessage) {
  const std::uint32_t send64 = 0x7FE00001;
  const std::uint32_t send_off10 = send_off(9, 1, 0);
  const std::uint32_t pair20 = 0xF2600003;
  const std::uint32_t silent_pair20 = 0xF2600000;
  const std::uint32_t pair_second = 0x01914000;
  const std::vector<GroupCase> cases = {
      {"worked program",
       {delay(5), send64, send_off10, pair20, pair_second, RETURN_INSTRUCTION},
       {{{1, 0}, {3, 296}}}},
      {"receive-only pair",
       {delay(5), send64, send_off10, silent_pair20, pair_second, RETURN_INSTRUCTION},
       {{{1, 0}}}},
      // A SENDPIC of 3 words moves the pair's offset; the second SEND opens a new group.
      {"two messages",
       {0x78200001, 0x70500000, pair20, pair_second, delay(1), 0x78000001, pair20, pair_second,
        RETURN_INSTRUCTION},
       {{{0, 0}, {2, 20}}, {{5, 0}, {6, 4}}}},
      // The second word of a pair is skipped even when it looks like a SEND.
      {"pair operand that looks like a send",
       {0x78000001, 0xF0000000, 0x78000001, RETURN_INSTRUCTION},
       {{{0, 0}}}},
      {"no sends", {delay(5), 0x61494000, RETURN_INSTRUCTION}, {}},
  };
  for (const GroupCase& test : cases) {
    const auto groups = sender_address_instruction_groups(test.words);
    ASSERT_TRUE(groups.has_value()) << test.name << ": " << outcome(groups);
    EXPECT_EQ(render(*groups), render(test.groups)) << test.name;
  }
}

TEST(SenderAddressGroups, Failures) {
  EXPECT_EQ(outcome(sender_address_instruction_groups(
                std::vector<std::uint32_t>{delay(1), 0xF2600003, 0, RETURN_INSTRUCTION})),
            render(testing::schedule("SENDPICP precedes initial outgoing SEND")));

  // 2^30 words sent before a pair: its byte offset passes u32.
  std::vector<std::uint32_t> long_message = {0x7FE00001};
  long_message.insert(long_message.end(), (std::size_t{1} << 30) / 4096, send_off(4095, 1, 0));
  std::vector<std::uint32_t> with_pair = long_message;
  with_pair.push_back(0xF0000003);
  with_pair.push_back(0);
  EXPECT_EQ(outcome(sender_address_instruction_groups(with_pair)),
            render(testing::schedule("sender byte offset overflow")));

  // 2^32 words and more: the count itself passes u32.
  std::vector<std::uint32_t> longer = {0x7FE00001};
  longer.insert(longer.end(), (std::size_t{1} << 32) / 4096, send_off(4095, 1, 0));
  EXPECT_EQ(outcome(sender_address_instruction_groups(longer)),
            render(testing::schedule("sender word offset overflow")));
}

TEST(NormalizedAddressWords, ClearsAddressFieldsOnly) {
  const std::vector<std::uint32_t> words = {
      0x780B0DC1, // SEND: bits 3 to 20 cleared
      0x61494006, // PIC: bits 0 to 17 cleared
      0x701C0123, // SENDPIC selector 3: pointer cleared
      0x70140123, // SENDPIC selector 1: XPIC operand kept
      0x6400C082, // XPIC source: kept
      0xF7E00083, // SENDPICP with send control 3
      0x0219407F, // its second word: pointer cleared, XPIC part kept
      0xF7E00080, // SENDPICP with send control 0: its source bits are not an address
      0x0219407F,
      0x70003FFA, // SEND-with-offset: kept
      RETURN_INSTRUCTION,
      0xF0000013, // a pair cut off by the end of the list
  };
  const std::vector<std::uint32_t> expected = {
      0x78000001, 0x61480000, 0x701C0000, 0x70140123, 0x6400C082,         0xF7E00003,
      0x02180000, 0xF7E00080, 0x02180000, 0x70003FFA, RETURN_INSTRUCTION, 0xF0000013 & 0xFFE00007,
  };
  EXPECT_EQ(normalized_exchange_address_words(words), expected);
}

TEST(NormalizedAddressWords, RowsEqualExactlyWhenTheyDifferOnlyInAddresses) {
  PlanRow sender_a = POINT_SENDER, sender_b = POINT_SENDER;
  ASSERT_TRUE(patch_sender_address(sender_a, 0x586E0).has_value());
  ASSERT_TRUE(patch_sender_address(sender_b, 0x80000).has_value());
  EXPECT_NE(sender_a, sender_b);
  EXPECT_EQ(normalized_exchange_address_words(sender_a),
            normalized_exchange_address_words(sender_b));

  PlanRow receiver_a = MULTICAST_RECEIVER, receiver_b = MULTICAST_RECEIVER;
  ASSERT_TRUE(patch_receiver_address(receiver_a, 0x586E0).has_value());
  ASSERT_TRUE(patch_receiver_address(receiver_b, 0x90000).has_value());
  EXPECT_EQ(normalized_exchange_address_words(receiver_a),
            normalized_exchange_address_words(receiver_b));

  PlanRow other_source = receiver_a;
  other_source[1] = delay_xpic(3, 0, 130);
  EXPECT_NE(normalized_exchange_address_words(receiver_a),
            normalized_exchange_address_words(other_source));
}

} // namespace
} // namespace tavix_exchange
