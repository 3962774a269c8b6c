#include "link/ws/frame_writer.hpp"

#include <algorithm>
#include <string>

namespace tovarek::ws {

ControlFrame controlFrame(Opcode opcode, std::string_view payload, const MaskKey& key) {
  payload = payload.substr(0, kMaxControlPayload);
  ControlFrame f;
  f.bytes[0] = char(0x80 | std::uint8_t(opcode));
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
  if (peerCode == kCloseNoStatus) return controlFrame(Opcode::Close, {}, key);
  const char code[2] = {char(peerCode >> 8), char(peerCode & 0xFF)};
  return controlFrame(Opcode::Close, std::string_view(code, 2), key);
}

ControlFrame protocolErrorFrame(std::string_view findings, const MaskKey& key) {
  std::string payload;
  payload += char(kCloseProtocolError >> 8);
  payload += char(kCloseProtocolError & 0xFF);
  payload += findings;
  return controlFrame(Opcode::Close, payload, key);
}

}  // namespace tovarek::ws
