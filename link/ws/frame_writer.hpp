#pragma once
// The sending half of the WebSocket framing. Every frame the agent sends is final and masked with
// a fresh key. Control frames (pings, pongs, closes) fit in a small fixed array; the few text
// messages it sends go out whole, uncompressed, in one frame each.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/ws/frame.hpp"

namespace tovarek::ws {

using MaskKey = std::array<std::uint8_t, 4>;

struct ControlFrame {
  std::array<char, 2 + 4 + kMaxControlPayload> bytes{};
  std::size_t size = 0;

  std::string_view view() const { return {bytes.data(), size}; }
};

// A final, masked frame; a payload beyond 125 bytes is cut there.
ControlFrame controlFrame(Opcode opcode, std::string_view payload, const MaskKey& key);

// Six bytes: 0x89 0x80 and the key.
ControlFrame pingFrame(const MaskKey& key);
ControlFrame pongFrame(std::string_view payload, const MaskKey& key);
// The answer to the peer's close: its code and no reason, or nothing when it sent no code.
ControlFrame closeReplyFrame(std::uint16_t peerCode, const MaskKey& key);
// Code 1002 with the findings as the reason.
ControlFrame protocolErrorFrame(std::string_view findings, const MaskKey& key);

// One whole text message in one frame, its length in the shortest form that holds it.
std::string textFrame(std::string_view payload, const MaskKey& key);

}  // namespace tovarek::ws
