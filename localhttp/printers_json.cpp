#include "localhttp/printers_json.hpp"

#include <cstdint>

namespace tovarek::localhttp {
namespace {

// The length of the valid UTF-8 sequence at the front of `s`, or 0.
std::size_t utf8Sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string jsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    const std::size_t n = utf8Sequence(text);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string printersJson(const std::vector<spool::QueueInfo>& queues) {
  std::string out = "{\"printers\":[";
  bool first = true;
  for (const auto& q : queues) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":" + jsonString(q.name);
    out += ",\"default\":";
    out += q.isDefault ? "true" : "false";
    out += ",\"state\":\"";
    out += spool::stateName(q.state);
    out += '"';
    if (!q.reason.empty()) out += ",\"reason\":" + jsonString(q.reason);
    out += '}';
  }
  out += "]}\n";
  return out;
}

}  // namespace tovarek::localhttp
