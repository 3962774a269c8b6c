#pragma once
// The small grammar shared by HTTP header values: optional blanks around a value and around each
// element of a comma-separated list, and tokens (field names, codings, extension names).

#include <algorithm>
#include <string_view>

namespace tovarek {

// Blank and tab: what HTTP allows around values and list elements. Never CR or LF.
inline bool isHttpBlank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view trimHttpBlanks(std::string_view s) {
  while (!s.empty() && isHttpBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isHttpBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Letters, digits and "!#$%&'*+-.^_`|~".
inline bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

inline bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// Calls `f` with every non-empty element of a comma-separated list, blanks trimmed, until `f`
// returns false. False when `f` stopped the walk.
template <class F>
bool forEachListElement(std::string_view list, F&& f) {
  for (;;) {
    const auto comma = list.find(',');
    const auto element = trimHttpBlanks(list.substr(0, comma));
    if (!element.empty() && !f(element)) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace tovarek
