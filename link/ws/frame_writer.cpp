/*
 * Builds the client's outgoing WebSocket frames as bytes ready to send and keeps nothing between
 * calls. The ping, pong and close builders choose an opcode and payload and leave the rest to
 * controlFrame(). textFrame() writes its own header, since its length may need the longer forms.
 */
#include "link/ws/frame_writer.hpp"

#include <algorithm>
#include <string>

namespace tovarek::ws {

ControlFrame controlFrame(Opcode opcode, std::string_view payload, const MaskKey& key) {
  payload = payload.substr(0, kMaxControlPayload);
  ControlFrame f;
  f.bytes[0] = char(0x80 | std::uint8_t(opcode));
  // After the cut to 125 the length fits beside the mask bit and cannot be mistaken for 126 or
  // 127, which announce a longer length field.
  f.bytes[1] = char(0x80 | payload.size());
  std::copy(key.begin(), key.end(), f.bytes.begin() + 2);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    f.bytes[6 + i] = char(std::uint8_t(payload[i]) ^ key[i % 4]);
  }
  f.size = 6 + payload.size();
  return f;
}

ControlFrame pingFrame(const MaskKey& key) { return controlFrame(Opcode::Ping, {}, key); }

ControlFrame pongFrame(std::string_view payload, const MaskKey& key) {
  return controlFrame(Opcode::Pong, payload, key);
}

ControlFrame closeReplyFrame(std::uint16_t peerCode, const MaskKey& key) {
  // 1005 stands for a missing code and may not be sent itself.
  if (peerCode == kCloseNoStatus) return controlFrame(Opcode::Close, {}, key);
  const char code[2] = {char(peerCode >> 8), char(peerCode & 0xFF)};
  return controlFrame(Opcode::Close, std::string_view(code, 2), key);
}

ControlFrame protocolErrorFrame(std::string_view findings, const MaskKey& key) {
  std::string payload;
  payload += char(kCloseProtocolError >> 8);
  payload += char(kCloseProtocolError & 0xFF);
  // The code takes two bytes, so controlFrame() keeps at most 123 bytes of findings.
  payload += findings;
  return controlFrame(Opcode::Close, payload, key);
}

std::string textFrame(std::string_view payload, const MaskKey& key) {
  std::string f;
  f.reserve(2 + 8 + 4 + payload.size());
  f += char(0x80 | std::uint8_t(Opcode::Text));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    f += char(0x80 | n);
  } else if (n <= 0xFFFF) {
    // A payload of 300 bytes gives 0xFE 0x01 0x2C.
    f += char(0x80 | 126);
    f += char(n >> 8);
    f += char(n & 0xFF);
  } else {
    f += char(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += char((n >> shift) & 0xFF);
  }
  f.append(key.begin(), key.end());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    f += char(std::uint8_t(payload[i]) ^ key[i % 4]);
  }
  return f;
}

}  // namespace tovarek::ws
