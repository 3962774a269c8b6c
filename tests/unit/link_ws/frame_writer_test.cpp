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

// A text message goes out whole in one final, masked frame, its length in the shortest of the
// three forms: one byte up to 125, two more up to 65535, eight more beyond.
TEST(FrameWriter, TextFramesTakeTheShortestLengthForm) {
  const struct {
    std::size_t size;
    std::string lengthBytes;  // after the first byte, mask bit included
  } cases[] = {
      {0, "\x80"},
      {125, "\xFD"},
      {126, std::string("\xFE\x00\x7E", 3)},
      {65535, "\xFE\xFF\xFF"},
      {65536, std::string("\xFF\x00\x00\x00\x00\x00\x01\x00\x00", 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string payload(c.size, 'x');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 26);
    const std::string f = textFrame(payload, kKey);
    ASSERT_EQ(f.size(), 1 + c.lengthBytes.size() + 4 + c.size);
    EXPECT_EQ(std::uint8_t(f[0]), 0x81);  // final text frame, no RSV bits: never compressed
    EXPECT_EQ(f.substr(1, c.lengthBytes.size()), c.lengthBytes);
    EXPECT_EQ(f.substr(1 + c.lengthBytes.size(), 4), std::string("\x12\x34\x56\x78"));
    std::string p = f.substr(1 + c.lengthBytes.size() + 4);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = char(p[i] ^ kKey[i % 4]);
    EXPECT_EQ(p, payload);
  }
}

}  // namespace
}  // namespace tovarek::ws
