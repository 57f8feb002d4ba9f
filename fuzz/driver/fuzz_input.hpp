// What every fuzz target shares: the libFuzzer entry point, a reader that turns the input bytes
// into bounded choices (zeros once the bytes run out, so every input is a complete run), and the
// failure a target raises when a property it checks does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tavix_fuzz {

// A broken property: the drivers treat it as a crash, like an escaping exception.
class FuzzFailure : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

template <typename... Args>
void check(bool condition, fmt::format_string<Args...> format, Args&&... args) {
  if (!condition) [[unlikely]]
    throw FuzzFailure(fmt::format(format, std::forward<Args>(args)...));
}

class FuzzInput {
public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

  [[nodiscard]] bool exhausted() const { return position_ >= bytes_.size(); }
  [[nodiscard]] std::size_t remaining() const {
    return exhausted() ? 0 : bytes_.size() - position_;
  }

  [[nodiscard]] std::uint8_t byte() { return exhausted() ? 0 : bytes_[position_++]; }

  // Little-endian from the next sizeof(T) bytes.
  template <typename T> [[nodiscard]] T integral() {
    static_assert(std::is_integral_v<T>);
    std::make_unsigned_t<T> value = 0;
    for (std::size_t index = 0; index < sizeof(T); ++index)
      value = static_cast<std::make_unsigned_t<T>>(
          value | (std::make_unsigned_t<T>{byte()} << (8 * index)));
    return static_cast<T>(value);
  }

  // In [low, high]; one byte decides when the range is narrow.
  template <typename T> [[nodiscard]] T range(T low, T high) {
    const auto span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    const std::uint64_t raw = span < 256     ? byte()
                              : span < 65536 ? integral<std::uint16_t>()
                                             : integral<std::uint32_t>();
    return static_cast<T>(static_cast<std::uint64_t>(low) +
                          (span == UINT64_MAX ? raw : raw % (span + 1)));
  }

  [[nodiscard]] bool flag() { return (byte() & 1) != 0; }

  // One element of a non-empty list.
  template <typename T> [[nodiscard]] const T& pick(const std::vector<T>& values) {
    return values[range<std::size_t>(0, values.size() - 1)];
  }
  template <typename T, std::size_t N> [[nodiscard]] const T& pick(const T (&values)[N]) {
    return values[range<std::size_t>(0, N - 1)];
  }

private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

} // namespace tavix_fuzz
