#include "link/ws/frame_writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovarek::ws {
namespace {

const MaskKey kKey = {0x12, 0x34, 0x56, 0x78};

// Checks the frame's first byte and mask bit and returns its unmasked payload.
std::string unmaskedPayload(const ControlFrame& f, Opcode opcode) {
  const std::string_view b = f.view();
  EXPECT_EQ(std::uint8_t(b[0]), 0x80 | std::uint8_t(opcode));  // final, no RSV bits
  EXPECT_EQ(std::uint8_t(b[1]) & 0x80, 0x80);
  const std::size_t len = std::uint8_t(b[1]) & 0x7F;
  EXPECT_EQ(b.size(), 6 + len);
  EXPECT_EQ(b.substr(2, 4), std::string("\x12\x34\x56\x78"));
  std::string p(b.substr(6));
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = char(p[i] ^ kKey[i % 4]);
  return p;
}

TEST(FrameWriter, PingIsExactlySixBytes) {
  EXPECT_EQ(pingFrame(kKey).view(), std::string("\x89\x80\x12\x34\x56\x78"));
}

TEST(FrameWriter, ControlFramesAreFinalMaskedAndCarryTheirPayload) {
  EXPECT_EQ(unmaskedPayload(pongFrame("payload!", kKey), Opcode::Pong), "payload!");
  EXPECT_EQ(unmaskedPayload(pongFrame("", kKey), Opcode::Pong), "");
  EXPECT_EQ(unmaskedPayload(closeReplyFrame(1000, kKey), Opcode::Close), "\x03\xE8");
  EXPECT_EQ(unmaskedPayload(closeReplyFrame(4321, kKey), Opcode::Close), "\x10\xE1");
  EXPECT_EQ(unmaskedPayload(closeReplyFrame(1005, kKey), Opcode::Close), "");
  EXPECT_EQ(unmaskedPayload(protocolErrorFrame("bad MASK", kKey), Opcode::Close),
            "\x03\xEA"
            "bad MASK");
}

TEST(FrameWriter, ProtocolErrorPayloadIsCutTo125Bytes) {
  const std::string findings(200, 'f');
  const std::string p = unmaskedPayload(protocolErrorFrame(findings, kKey), Opcode::Close);
  EXPECT_EQ(p, "\x03\xEA" + findings.substr(0, 123));
}

}  // namespace
}  // namespace tovarek::ws
