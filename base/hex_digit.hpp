#pragma once
// Reading one hexadecimal digit, in either letter case: percent escapes, JSON's \u escapes and
// IPv6 groups all spell their numbers this way.

namespace tovarek {

// 0 to 15, or -1 when `c` is no hexadecimal digit.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tovarek
