// The bit layout of the exchange instruction words, each field described once by its shift and
// width, and each word class by the bits that tell it. The word builders, the advance of a
// word, the assembly of sends that carry controls, the decoder, the address patches and the
// transfer plans all read and write fields through these descriptions.
#pragma once

#include <cstdint>

namespace tavix_exchange {

// `width` bits of an instruction word, from bit `shift` up.
struct InstructionField {
  std::uint32_t shift;
  std::uint32_t width;

  // The largest value the field holds.
  [[nodiscard]] constexpr std::uint32_t maximum() const { return (1u << width) - 1; }
  [[nodiscard]] constexpr std::uint32_t mask() const { return maximum() << shift; }
  [[nodiscard]] constexpr bool holds(std::uint32_t value) const { return value <= maximum(); }
  // The field's value in `word`.
  [[nodiscard]] constexpr std::uint32_t of(std::uint32_t word) const {
    return (word >> shift) & maximum();
  }
  // `value`, cut to the field's width, in the field's place.
  [[nodiscard]] constexpr std::uint32_t place(std::uint32_t value) const {
    return (value & maximum()) << shift;
  }
  // `word` with the field set to `value` (cut to its width).
  [[nodiscard]] constexpr std::uint32_t set(std::uint32_t word, std::uint32_t value) const {
    return (word & ~mask()) | place(value);
  }
};

// A word belongs to a class when its bits under `mask` equal `value`.
struct InstructionPattern {
  std::uint32_t mask;
  std::uint32_t value;

  [[nodiscard]] constexpr bool matches(std::uint32_t word) const { return (word & mask) == value; }
};

namespace word_format {

namespace plain_delay {
inline constexpr InstructionPattern PATTERN{0xFFF80000, 0x40A00000};
// Advance − 1.
inline constexpr InstructionField COUNT{0, 19};
} // namespace plain_delay

// A timed receive-pointer control.
namespace pic_delay {
inline constexpr InstructionPattern PATTERN{0xFC000000, 0x60000000};
inline constexpr InstructionField COUNT{19, 7};
inline constexpr InstructionField SELECT{18, 1};
// The receive pointer as a word address.
inline constexpr InstructionField POINTER{0, 18};
// The control the word issues: its select bit and pointer.
inline constexpr InstructionField CONTROL{0, 19};
} // namespace pic_delay

// A timed source or teardown control.
namespace xpic_delay {
inline constexpr InstructionPattern PATTERN{0xFC000000, 0x64000000};
inline constexpr InstructionField COUNT{14, 12};
inline constexpr InstructionField SELECT{13, 1};
// The sending tile's physical number, or the neutral operand.
inline constexpr InstructionField OPERAND{0, 13};
// The control the word issues: its select bit and operand.
inline constexpr InstructionField CONTROL{0, 14};
} // namespace xpic_delay

namespace send {
inline constexpr InstructionPattern PATTERN{0xF8000000, 0x78000000};
// Words sent − 1.
inline constexpr InstructionField COUNT{21, 6};
// The source word address.
inline constexpr InstructionField BASE_WORD{3, 18};
inline constexpr InstructionField DIRECTION{0, 3};
} // namespace send

// SEND-with-offset: words sent − 1 is split over two fields, its low bits first.
namespace send_off {
inline constexpr InstructionPattern PATTERN{0xF8100000, 0x70000000};
inline constexpr InstructionField COUNT_LOW{21, 6};
inline constexpr InstructionField COUNT_HIGH{14, 6};
inline constexpr InstructionField BASE_WORD{3, 11};
inline constexpr InstructionField DIRECTION{0, 3};
} // namespace send_off

// SENDPIC: a send that also issues one control.
namespace send_control {
inline constexpr InstructionPattern PATTERN{0xF8100000, 0x70100000};
inline constexpr InstructionField COUNT{21, 6};
// 0 or 1: the source and teardown stream with that select bit; 2 or 3: the pointer stream with
// select bit selector − 2.
inline constexpr InstructionField SELECTOR{18, 2};
inline constexpr InstructionField OPERAND{0, 18};
} // namespace send_control

// SENDPICP: a send that also issues a pointer control and a source or teardown control, in two
// words.
namespace send_control_pair {
inline constexpr InstructionPattern PATTERN{0xF0000000, 0xF0000000};
// First word.
inline constexpr InstructionField POINTER_SELECT{27, 1};
inline constexpr InstructionField COUNT{21, 6};
inline constexpr InstructionField SOURCE_WORD{3, 18};
// 0 sends nothing.
inline constexpr InstructionField SEND_CONTROL{0, 3};
// Second word.
inline constexpr InstructionField XPIC_CONTROL{18, 14};
inline constexpr InstructionField POINTER{0, 18};
} // namespace send_control_pair

// The synchronisation class: the synchronisation word and its relatives.
namespace synchronisation {
inline constexpr InstructionPattern PATTERN{0xFFFFFF00, 0x41800000};
inline constexpr InstructionField VALUE{0, 8};
} // namespace synchronisation

} // namespace word_format

} // namespace tavix_exchange
