#pragma once
// What both directions of the WebSocket framing share.

#include <cstddef>
#include <cstdint>

namespace tovarek::ws {

enum class Opcode : std::uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10,
};

inline constexpr std::size_t kMaxControlPayload = 125;

inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseNoStatus = 1005;
inline constexpr std::uint16_t kCloseAbnormal = 1006;

}  // namespace tovarek::ws
