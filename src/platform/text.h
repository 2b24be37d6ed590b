// Small byte-level text helpers shared by the HTTP layer and the API: one
// home for each, so that every caller reads hex, ASCII case and UTF-8 alike.
// Pure functions; any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace garrowin::platform {

// Equal but for ASCII letter case (header names, schemes, authorities).
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// The value of a hexadecimal digit (either case), or -1.
int hexDigitValue(unsigned char c);

inline constexpr char kHexUpper[] = "0123456789ABCDEF";
inline constexpr char kHexLower[] = "0123456789abcdef";

// The length of the well-formed UTF-8 sequence that starts at s[i] (1 for
// ASCII), or 0 when none starts there: a stray continuation byte, an overlong
// form, a surrogate, a code point above U+10FFFF or a cut sequence.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

// Appends code point `r` (at most U+10FFFF) in UTF-8.
void appendUtf8(std::string& out, std::uint32_t r);

}  // namespace garrowin::platform
