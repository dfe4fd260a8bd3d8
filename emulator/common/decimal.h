// Header-only: the emulated libraries read their environment variables with it, and none of
// them links another.
#pragma once

#include <cstdint>
#include <string_view>

namespace emu {

// A decimal number of digits only (no sign, no blank) that fits `limit`; false otherwise.
// strtoull would take a sign (and wrap "-3" to a huge value), leading blanks and an overflow
// (as its largest value), none of which a person means as a count or a code.
inline bool parseDecimal(std::string_view text, uint64_t limit, uint64_t& out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

}  // namespace emu
