/*
 * Decides which close codes and texts are acceptable from the peer and words the failure that a
 * close ends in. The frame reader runs a received code through the range check and its reason
 * through the UTF-8 check before it accepts the close. The failure text is built apart from that
 * and checks neither of its inputs. Nothing here keeps state.
 */
#include "link/ws/close_status.hpp"

namespace tovarek::ws {

bool isValidReceivedCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

namespace {
// Each text brings its own leading space, so a code without one adds nothing: 3000 gives
// "websocket: close 3000".
std::string_view closeDescription(std::uint16_t code) {
  switch (code) {
    case 1000:
      return " (normal)";
    case 1001:
      return " (going away)";
    case 1002:
      return " (protocol error)";
    case 1003:
      return " (unsupported data)";
    case 1005:
      return " (no status)";
    case 1006:
      return " (abnormal closure)";
    case 1007:
      return " (invalid payload data)";
    case 1008:
      return " (policy violation)";
    case 1009:
      return " (message too big)";
    case 1010:
      return " (mandatory extension missing)";
    case 1011:
      return " (internal server error)";
    default:
      return {};
  }
}
}  // namespace

std::string closeFailureText(std::uint16_t code, std::string_view reason) {
  std::string s = "websocket: close ";
  s += std::to_string(code);
  s += closeDescription(code);
  if (!reason.empty()) {
    s += ": ";
    s += reason;
  }
  return s;
}

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // The allowed range of the second byte narrows for the lead bytes that could otherwise
    // spell an overlong form, a surrogate or a code point beyond U+10FFFF.
    int extra;
    // For example, E0 80 80 fails because 0x80 lies below 0xA0, and ED A0 80 because 0xA0 lies
    // above 0x9F.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The distance to the end counts the lead byte too, so a sequence cut short fails here: E2 82
    // leaves 2, and 2 <= 2. The reads below rely on this.
    if (end - p <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= extra; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += extra + 1;
  }
  return true;
}

}  // namespace tovarek::ws
