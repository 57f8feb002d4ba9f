// The non-template pieces of the derived rendering: quoted text, floats and field names.
#include "tavix_platform/render.hpp"

#include <cmath>

namespace tavix_platform::detail {

void render_text(std::string& out, std::string_view text) {
  out += '"';
  for (const char character : text) {
    switch (character) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (static_cast<unsigned char>(character) < 0x20)
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(character));
      else
        out += character;
    }
  }
  out += '"';
}

// Shortest round-trip digits; integral values keep a ".0" so they read as floats.
void render_float(std::string& out, double value, bool single_precision) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Narrowing to float first makes fmt print the shortest digits for a float rather than the
  // longer double form.
  std::string digits =
      single_precision ? fmt::format("{}", static_cast<float>(value)) : fmt::format("{}", value);
  // Drops the plus sign of an exponent, so 1e+20 becomes 1e20.
  if (const auto exponent = digits.find("e+"); exponent != std::string::npos)
    digits.erase(exponent + 1, 1);
  // An 'e' or 'n' (as in inf) marks an exponent or spelled form, so only plain digits like 3 gain
  // ".0".
  if (digits.find_first_of(".en") == std::string::npos)
    digits += ".0";
  out += digits;
}

// Returns the index-th comma-separated name with spaces trimmed; for example, index 1 of "a, b,c"
// gives "b". Returns "?" when there are too few commas.
std::string_view field_name(std::string_view joined, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t current = 0; current < index; ++current) {
    const std::size_t comma = joined.find(',', start);
    if (comma == std::string_view::npos)
      return "?";
    start = comma + 1;
  }
  std::size_t end = joined.find(',', start);
  if (end == std::string_view::npos)
    end = joined.size();
  std::string_view name = joined.substr(start, end - start);
  while (!name.empty() && name.front() == ' ')
    name.remove_prefix(1);
  while (!name.empty() && name.back() == ' ')
    name.remove_suffix(1);
  return name;
}

} // namespace tavix_platform::detail
