/*
 * Feeds raw server frames to a FrameReader and compares the events it reports, written as strings
 * such as "text:hello" or "violation:RSV1 set". The reader does no I/O: next() asks for bytes, the
 * caller fills space() and calls commit(), and a finished message is fetched with takeMessage().
 * Most tests leave that cycle to readAll, while the large-payload test walks through it by hand to
 * look at the buffers. The cases cover framing and its violations, close frames, how much memory a
 * claimed length may cost, and compressed messages with their size limit.
 */
#include "link/ws/frame_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/reserved_buffer.hpp"
#include "ws_test_frames.hpp"

namespace tovarek::ws {
namespace {

using testing::closePayload;
using testing::deflateMessage;
using testing::readAll;
using testing::serverFrame;
using Events = std::vector<std::string>;
using namespace std::string_literals;

// The process's writable private memory in KiB, where the system tells it (Linux); -1 elsewhere.
// Reserved address space that nothing committed does not count.
long vmDataKiB() {
  // Where the file does not exist the stream fails to open, the loop never runs and -1 is
  // returned. The label "VmData:" is seven characters long, and stol skips the blanks after it and
  // stops at the unit.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmData:")) return std::stol(line.substr(7));
  }
  return -1;
}

// Every case is fed whole, in 3-byte pieces and byte by byte: where a frame is cut must not matter.
const std::size_t kChunks[] = {SIZE_MAX, 3, 1};

TEST(FrameReader, DeliversWholeMessages) {
  const std::string big(70000, 'b');  // 64-bit length form
  const std::string mid(300, 'm');    // 16-bit length form
  // A ping or pong between fragments is reported ahead of the message around it, because the
  // message is complete only with its final fragment.
  struct Case {
    const char* name;
    std::string wire;
    Events want;
  } cases[] = {
      {"text", serverFrame(0x81, "hello"), {"text:hello"}},
      {"binary",
       serverFrame(0x82, std::string("\0\xff", 2)),
       {"binary:" + std::string("\0\xff", 2)}},
      {"empty", serverFrame(0x81, ""), {"text:"}},
      {"16-bit length", serverFrame(0x82, mid), {"binary:" + mid}},
      {"64-bit length", serverFrame(0x82, big), {"binary:" + big}},
      {"back to back", serverFrame(0x81, "a") + serverFrame(0x82, "b"), {"text:a", "binary:b"}},
      {"fragments joined",
       serverFrame(0x01, "he") + serverFrame(0x00, "") + serverFrame(0x80, "llo"),
       {"text:hello"}},
      {"control frames between fragments",
       serverFrame(0x02, "ab") + serverFrame(0x89, "p") + serverFrame(0x8A, "q") +
           serverFrame(0x80, "cd"),
       {"ping:p", "pong:q", "binary:abcd"}},
      {"long fragments", serverFrame(0x02, mid) + serverFrame(0x80, big), {"binary:" + mid + big}},
      {"ping with the longest payload",
       serverFrame(0x89, std::string(125, 'x')),
       {"ping:" + std::string(125, 'x')}},
      {"empty ping", serverFrame(0x89, ""), {"ping:"}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : kChunks) {
      // A reader carries state from frame to frame, so each case and each chunk size starts with a
      // new one.
      FrameReader reader;
      EXPECT_EQ(readAll(reader, c.wire, chunk), c.want) << c.name << ", chunk " << chunk;
    }
  }
}

TEST(FrameReader, ReportsEveryFindingOfAFrameHeaderInOrder) {
  // The findings come in a fixed order whatever the frame: reserved bits first, mask last. For
  // example, F3 FF sets FIN, all three RSV bits and opcode 3, then the mask bit and length 127.
  // Opcode 3 is no control opcode, so the length adds no finding. With compression on, RSV1 is
  // allowed, which leaves only RSV2 to report for E1.
  struct Case {
    std::string wire;
    bool compression;
    const char* want;
  } cases[] = {
      {"\xC1\x00"s, false, "RSV1 set"},
      {"\xA1\x00"s, false, "RSV2 set"},
      {"\x91\x00"s, false, "RSV3 set"},
      {"\x80\x00"s, false, "continuation after FIN"},
      {serverFrame(0x01, "a") + serverFrame(0x81, "b"), false, "data before FIN"},
      {serverFrame(0x01, "a") + serverFrame(0x82, "b"), false, "data before FIN"},
      {"\x83\x00"s, false, "bad opcode 3"},
      {"\x87\x00"s, false, "bad opcode 7"},
      {"\x8B\x00"s, false, "bad opcode 11"},
      {"\x8F\x00"s, false, "bad opcode 15"},
      {"\x89\x7E"s, false, "len > 125 for control"},
      {"\x88\x7F"s, false, "len > 125 for control"},
      {"\x09\x00"s, false, "FIN not set on control"},
      {"\x0A\x7E"s, false, "len > 125 for control, FIN not set on control"},
      {"\x82\x80"s, false, "bad MASK"},
      {"\xF3\xFF"s, false, "RSV1 set, RSV2 set, RSV3 set, bad opcode 3, bad MASK"},
      {"\x70\x80"s, false, "RSV1 set, RSV2 set, RSV3 set, continuation after FIN, bad MASK"},
      {"\xE1\x00"s, true, "RSV2 set"},
      // A control frame inside a fragmented message breaks no rule of its own.
      {serverFrame(0x01, "a") + "\x08\x00"s, false, "FIN not set on control"},
  };
  for (const auto& c : cases) {
    FrameReader reader({.compression = c.compression});
    // The whole list is compared, so an unfinished fragment ahead of the bad header must produce
    // no event of its own.
    EXPECT_EQ(readAll(reader, c.wire), Events{std::string("violation:") + c.want}) << c.want;
  }
}

TEST(FrameReader, FindingsAreReportedBeforeTheExtendedLengthArrives) {
  FrameReader reader;
  // Length 127 announces eight more length bytes that never come. The two bytes at hand are enough
  // to refuse the frame, so the reader must not wait for the rest.
  EXPECT_EQ(readAll(reader, "\x83\x7F"), Events{"violation:bad opcode 3"});
}

TEST(FrameReader, LengthWithTopBitSetExceedsTheReadLimit) {
  FrameReader reader;
  // The length here is 2^63 + 1. It ends in a failure rather than a violation, a separate kind of
  // event. The explicit 10 keeps the zero bytes in the string.
  EXPECT_EQ(readAll(reader, std::string("\x82\x7F\x80\x00\x00\x00\x00\x00\x00\x01", 10)),
            Events{"failed:websocket: read limit exceeded"});
}

TEST(FrameReader, ClosesWithCodeAndReason) {
  // Code 1005 appears on both sides: the reader reports it when a close frame carries no code, but
  // refuses it when a peer actually sends it. The other rows test the edges of the accepted
  // ranges, such as 2999 against 3000 and 4999 against 5000. The reason must be complete UTF-8, so
  // one that stops inside a character is a violation too.
  struct Case {
    std::string payload;
    const char* want;  // event, "" when the code is valid
  } cases[] = {
      {"", "close:1005:"},
      {"\x03", "close:1005:"},  // one byte carries no code
      {closePayload(1000), "close:1000:"},
      {closePayload(1001, "bye"), "close:1001:bye"},
      {closePayload(1003), "close:1003:"},
      {closePayload(1007), "close:1007:"},
      {closePayload(1013), "close:1013:"},
      {closePayload(3000), "close:3000:"},
      {closePayload(4999, "\xE2\x82\xAC"), "close:4999:\xE2\x82\xAC"},
      {closePayload(999), "violation:bad close code 999"},
      {closePayload(1004), "violation:bad close code 1004"},
      {closePayload(1005), "violation:bad close code 1005"},
      {closePayload(1006), "violation:bad close code 1006"},
      {closePayload(1014), "violation:bad close code 1014"},
      {closePayload(1015), "violation:bad close code 1015"},
      {closePayload(2999), "violation:bad close code 2999"},
      {closePayload(5000), "violation:bad close code 5000"},
      {closePayload(0), "violation:bad close code 0"},
      {closePayload(1000, "\xC3\x28"), "violation:invalid utf8 payload in close frame"},
      {closePayload(1000, "\xED\xA0\x80"), "violation:invalid utf8 payload in close frame"},
      {closePayload(1000, "ok\xE2\x82"), "violation:invalid utf8 payload in close frame"},
  };
  for (const auto& c : cases) {
    FrameReader reader;
    EXPECT_EQ(readAll(reader, serverFrame(0x88, c.payload)), Events{c.want}) << c.want;
  }
}

TEST(FrameReader, StopsAtTheFirstFatalEvent) {
  FrameReader reader;
  EXPECT_EQ(readAll(reader, serverFrame(0x88, closePayload(1000)) + serverFrame(0x81, "late")),
            Events{"close:1000:"});
  // The close is final: the text frame behind it is already in the buffer, yet asking again yields
  // the same event.
  EXPECT_EQ(reader.next(), FrameReader::Event::Close);
}

TEST(FrameReader, ReadsALargePayloadStraightIntoOneExactlySizedBuffer) {
  const std::size_t size = 1 << 20;
  const std::string wire = serverFrame(0x82, std::string(size, 'z'));
  FrameReader reader;
  // The header and the payload's first bytes arrive in one read, as they would from a socket.
  ASSERT_EQ(reader.next(), FrameReader::Event::NeedBytes);
  const std::size_t first = 100;
  // A payload of 2^20 bytes needs the 64-bit length form, so the header takes 10 bytes: two plus
  // eight of length.
  std::memcpy(reader.space().data(), wire.data(), 10 + first);
  reader.commit(10 + first);

  ASSERT_EQ(reader.next(), FrameReader::Event::NeedBytes);
  // Now that the length is known, the space offered is exactly what the message still lacks,
  // 1048576 - 100 = 1048476 bytes, and not one byte of a following frame.
  const auto space = reader.space();
  ASSERT_EQ(space.size(), size - first);
  std::memcpy(space.data(), wire.data() + 10 + first, space.size());
  reader.commit(space.size());

  ASSERT_EQ(reader.next(), FrameReader::Event::Message);
  Message m = reader.takeMessage();
  // The message still lies where the test copied its bytes to, so the payload was neither moved
  // nor copied after it arrived. Equal size and capacity show that the buffer was made in one
  // piece with no room to spare.
  EXPECT_EQ(m.bytes.data() + first, space.data());
  EXPECT_EQ(m.bytes.size(), size);
  EXPECT_EQ(m.bytes.capacity(), size);
  EXPECT_EQ(m.bytes.view(), std::string(size, 'z'));
}

TEST(FrameReader, AClaimedLengthBeyondTheReserveLimitCostsOnlyWhatArrives) {
  FrameReader reader({.reserveLimit = 4096});
  const std::string header("\x82\x7F\x40\x00\x00\x00\x00\x00\x00\x00", 10);  // 2^62 bytes
  // No event is expected, neither a message nor a failure: the frame is legal so far and merely
  // incomplete.
  EXPECT_EQ(readAll(reader, header + std::string(100000, 'x')), Events{});
  // What arrived is held; the claim itself reserved nothing near its size.
  EXPECT_EQ(reader.next(), FrameReader::Event::NeedBytes);
  // The bound is 265536 bytes, which leaves room for a buffer that doubles as it grows but is
  // nowhere near the claimed length.
  EXPECT_LE(reader.space().size(), 2 * 100000 + 64 * 1024);
}

TEST(FrameReader, AnAnnouncedLengthCommitsMemoryOnlyForTheBytesThatCame) {
  // Both figures cover the whole process, so only the difference from before the reader existed
  // says anything about it. The reader has to stay alive until the second measurement.
  const std::size_t before = platform::ReservedBuffer::committedInProcess();
  const long dataBefore = vmDataKiB();
  FrameReader reader;  // the default reserve limit: all of this frame's gigabyte up front
  const std::string header("\x82\x7F\x00\x00\x00\x00\x40\x00\x00\x00", 10);  // 1 GiB
  const std::size_t sent = 100000;
  EXPECT_EQ(readAll(reader, header + std::string(sent, 'x'), 16 * 1024), Events{});
  const std::size_t committed = platform::ReservedBuffer::committedInProcess() - before;
  EXPECT_GE(committed, sent);
  // Memory is committed in steps, so up to one step more than was sent is fine, plus 64 KiB for
  // whatever else the reader holds.
  EXPECT_LE(committed, sent + platform::ReservedBuffer::kCommitStep + 64 * 1024);
  // A second check by the system's own count, skipped where there is none. The limit is 64 MiB,
  // while committing the announced gigabyte would add 1024 MiB.
  if (dataBefore >= 0) {
    EXPECT_LT(vmDataKiB() - dataBefore, 64 * 1024);  // KiB
  }
}

TEST(FrameReader, GrowsPastTheReserveLimitAsBytesArrive) {
  // The payload is 300 times the reserve limit and comes in pieces of 5000 bytes, so the buffer
  // has to grow repeatedly without losing what it already holds.
  const std::string payload(300000, 'g');
  FrameReader reader({.reserveLimit = 1000});
  EXPECT_EQ(readAll(reader, serverFrame(0x82, payload), 5000), Events{"binary:" + payload});
}

TEST(FrameReader, InflatesCompressedMessages) {
  const std::string text =
      "{\"printer_ip\":\"10.0.0.7\",\"data_base64\":\"" + std::string(5000, 'A') + "\"}";
  const std::string deflated = deflateMessage(text);
  // The cut falls in the middle of the compressed data, so neither half can be inflated alone. The
  // ping between the halves must not disturb the inflation.
  const std::string half1 = deflated.substr(0, deflated.size() / 2);
  const std::string half2 = deflated.substr(deflated.size() / 2);
  // RSV1 on a message's first frame marks it as compressed: 0x41 opens such a text message, and
  // the closing 0x80 goes without the bit. In the corrupt row the low bits of FF announce a final
  // block of type 3, which deflate does not define.
  struct Case {
    const char* name;
    std::string wire;
    Events want;
  } cases[] = {
      {"one frame", serverFrame(0xC1, deflated), {"text:" + text}},
      {"fragments, RSV1 on the first only",
       serverFrame(0x41, half1) + serverFrame(0x89, "p") + serverFrame(0x80, half2),
       {"ping:p", "text:" + text}},
      {"each message on its own",
       serverFrame(0xC2, deflateMessage("one")) + serverFrame(0x82, "plain") +
           serverFrame(0xC2, deflateMessage("two")),
       {"binary:one", "binary:plain", "binary:two"}},
      {"empty", serverFrame(0xC1, deflateMessage("")), {"text:"}},
      {"corrupt",
       serverFrame(0xC1, "\xFF\xFF\xFF"),
       {"failed:websocket: inflate: invalid block type"}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : kChunks) {
      // Compression has to be switched on here, since without it the reader treats RSV1 as a
      // violation.
      FrameReader reader({.compression = true});
      EXPECT_EQ(readAll(reader, c.wire, chunk), c.want) << c.name << ", chunk " << chunk;
    }
  }
}

TEST(FrameReader, ACompressedMessageInflatesToTheLimitAndNoFurther) {
  // The limit applies to the inflated size and not to the bytes on the wire: 5000 equal letters
  // shrink to a handful of bytes and must still be refused. It counts afresh for each message, so
  // two messages of exactly 1000 bytes pass in a row, and it leaves uncompressed messages alone.
  const std::size_t limit = 1000;
  const std::string atLimit(limit, 'a');
  const std::string over = atLimit + "b";
  const std::string big(5000, 'z');
  const std::string bigDeflated = deflateMessage(big);
  // The text names the limit and not the message's size, so one byte over and 4000 bytes over read
  // the same.
  const std::string failed = "failed:websocket: inflated message larger than 1000 bytes";
  struct Case {
    const char* name;
    std::string wire;
    Events want;
  } cases[] = {
      {"exactly the limit", serverFrame(0xC2, deflateMessage(atLimit)), {"binary:" + atLimit}},
      {"one byte over", serverFrame(0xC2, deflateMessage(over)), {failed}},
      {"far over", serverFrame(0xC2, bigDeflated), {failed}},
      {"over across fragments",
       serverFrame(0x42, bigDeflated.substr(0, 4)) + serverFrame(0x80, bigDeflated.substr(4)),
       {failed}},
      {"each message on its own",
       serverFrame(0xC2, deflateMessage(atLimit)) + serverFrame(0xC2, deflateMessage(atLimit)),
       {"binary:" + atLimit, "binary:" + atLimit}},
      {"uncompressed messages are not bound", serverFrame(0x82, big), {"binary:" + big}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : kChunks) {
      FrameReader reader({.compression = true, .inflateLimit = limit});
      EXPECT_EQ(readAll(reader, c.wire, chunk), c.want) << c.name << ", chunk " << chunk;
    }
  }
}

}  // namespace
}  // namespace tovarek::ws
