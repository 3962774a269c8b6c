#pragma once
// ASCII letter case, as protocol names (schemes, header fields, tokens, host names) ignore it.
// Bytes other than A to Z, UTF-8 included, stay as they are.

#include <string>
#include <string_view>

namespace tovarek {

constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
std::string asciiLower(std::string_view text);

// Equal but for the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

}  // namespace tovarek
