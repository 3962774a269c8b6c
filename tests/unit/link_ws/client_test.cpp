/*
 * Runs a Connection over a scripted stream and checks three things: what its reads return, which
 * control frames it writes on its own account, and what callers get when writes stall, fail or are
 * closed under them. A test queues server frames, reads or pings from a coroutine on the fixture's
 * loop, and afterwards decodes what the stream recorded. Pongs go out from inside a read and take
 * turns with pings on one write lock, so most orderings here are set up by stalling the stream and
 * sleeping briefly.
 */
#include "link/ws/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connection_fixture.hpp"
#include "ws_test_frames.hpp"

namespace tovarek::ws {
namespace {

namespace asio = boost::asio;
using testing::closePayload;
using testing::serverFrame;
using namespace std::string_literals;

using testing::kLocal;
using testing::kRemote;

// A frame the client wrote: its first byte and unmasked payload.
struct Written {
  int first;
  std::string payload;
  bool operator==(const Written&) const = default;
};

// Lets a failed comparison print frames legibly, as in {8a, "p"}. The switch back to decimal
// matters because the hex setting would otherwise stick to the stream.
std::ostream& operator<<(std::ostream& os, const Written& w) {
  return os << "{" << std::hex << w.first << std::dec << ", \"" << w.payload << "\"}";
}

// Understands only the short length form: two header bytes, four mask bytes, then up to 125 bytes
// of payload. That covers control frames, the only kind these tests make the client write. An
// empty ping is thus exactly six bytes, the smallest frame the loop accepts.
std::vector<Written> clientFrames(std::string_view b) {
  std::vector<Written> out;
  while (b.size() >= 6) {
    const std::size_t n = std::uint8_t(b[1]) & 0x7F;
    EXPECT_EQ(std::uint8_t(b[1]) & 0x80, 0x80) << "every client frame is masked";
    std::string p(b.substr(6, n));
    // The mask key sits in bytes 2 to 5 and repeats every four payload bytes, so payload byte 5 is
    // undone with b[3]. XOR with the same key both masks and unmasks.
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = char(p[i] ^ b[2 + i % 4]);
    out.push_back({std::uint8_t(b[0]), p});
    b.remove_prefix(6 + n);
  }
  // Fewer than six bytes left over cannot be a masked frame, so they fail the test instead of
  // being passed over.
  EXPECT_TRUE(b.empty());
  return out;
}

using ClientTest = testing::ConnectionFixture;

std::string closedText(const char* op) {
  return std::string(op) + " tcp " + kLocal + "->" + kRemote + ": use of closed network connection";
}

TEST_F(ClientTest, BytesBehindTheOpeningAnswerAreReadFirst) {
  // The second frame is split after three bytes, its two header bytes and the "s". The reader has
  // to join bytes handed over at construction with bytes from the stream inside a single frame.
  const std::string second = serverFrame(0x82, "second");
  reset(serverFrame(0x81, "first") + second.substr(0, 3));
  stream->incoming(second.substr(3));
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await readOne(), "first");
    EXPECT_EQ(co_await readOne(), "second");
  });
}

TEST_F(ClientTest, AnswersPingsWithTheirPayloadAndIgnoresPongs) {
  // Three control frames come in but only two go out: the pong gets no answer, while the empty
  // ping still gets an empty pong.
  stream->incoming(serverFrame(0x89, "are you there") + serverFrame(0x8A, "unasked") +
                   serverFrame(0x89, "") + serverFrame(0x81, "job"));
  run([&]() -> asio::awaitable<void> { EXPECT_EQ(co_await readOne(), "job"); });
  EXPECT_EQ(clientFrames(stream->written()),
            (std::vector<Written>{{0x8A, "are you there"}, {0x8A, ""}}));
}

TEST_F(ClientTest, AnswersACloseAndThenRefusesEveryWrite) {
  // The reply repeats the code but not the reason. The second read gets the same failure without
  // any new input, and the refused ping leaves no bytes behind the close frame.
  stream->incoming(serverFrame(0x88, closePayload(1001, "restart")));
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await readOne(), "failed: websocket: close 1001 (going away): restart");
    EXPECT_EQ(co_await readOne(), "failed: websocket: close 1001 (going away): restart");
    EXPECT_EQ((co_await conn->ping()).error(), "websocket: close sent");
  });
  EXPECT_EQ(clientFrames(stream->written()), (std::vector<Written>{{0x88, closePayload(1001)}}));
}

TEST_F(ClientTest, AViolationIsToldToThePeerWithCode1002) {
  // The s suffix keeps the zero length byte, at which a plain literal would end. The good message
  // ahead of the bad header is still delivered first.
  stream->incoming(serverFrame(0x81, "fine") + "\x83\x00"s);
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await readOne(), "fine");
    EXPECT_EQ(co_await readOne(), "failed: websocket: bad opcode 3");
    EXPECT_EQ((co_await conn->ping()).error(), "websocket: close sent");
  });
  EXPECT_EQ(clientFrames(stream->written()),
            (std::vector<Written>{{0x88, closePayload(1002, "bad opcode 3")}}));
}

TEST_F(ClientTest, TheEndOfTheStreamWithoutACloseFrameIsAbnormal) {
  // Five bytes are the header and "012" of ten promised bytes, so the stream ends inside a
  // payload. No close frame is sent in return.
  stream->incoming(serverFrame(0x82, "0123456789").substr(0, 5));
  stream->end();
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await readOne(),
              "failed: websocket: close 1006 (abnormal closure): unexpected EOF");
  });
  EXPECT_EQ(stream->written(), "");
}

TEST_F(ClientTest, CloseEndsAPendingReadAtOnceAndMayBeRepeated) {
  std::string result;
  run([&]() -> asio::awaitable<void> {
    // The read needs a coroutine of its own because it stays pending. The first sleep lets it
    // start waiting, and the short one after close() lets it resume and store its result.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result = co_await readOne(); }, asio::detached);
    co_await sleep(std::chrono::milliseconds(20));
    EXPECT_EQ(result, "");
    conn->close();
    conn->close();
    co_await sleep(std::chrono::milliseconds(1));
    EXPECT_EQ(result, "failed: " + closedText("read"));
    EXPECT_EQ((co_await conn->ping()).error(), closedText("write"));
  });
  EXPECT_TRUE(stream->closed());
}

TEST_F(ClientTest, CloseEndsAWriteAndTheWritersWaitingBehindIt) {
  // The first ping holds the lock in a stalled write and the other two never reach the stream,
  // hence one write in all. All three still report the same closed-connection text.
  stream->stallWrites();
  std::vector<std::string> results;
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto st = co_await conn->ping();
            results.push_back(st ? "ok" : st.error());
          },
          asio::detached);
    }
    co_await sleep(std::chrono::milliseconds(20));
    EXPECT_TRUE(results.empty());
    conn->close();
    co_await sleep(std::chrono::milliseconds(1));
  });
  EXPECT_EQ(results, std::vector<std::string>(3, closedText("write")));
  EXPECT_EQ(stream->writes(), 1);
}

TEST_F(ClientTest, WritersTakeTurnsInOrderOfArrival) {
  stream->stallWrites();
  std::vector<std::string> pings;
  auto pinger = [&]() -> asio::awaitable<void> {
    auto st = co_await conn->ping();
    pings.push_back(st ? "ok" : st.error());
  };
  run([&]() -> asio::awaitable<void> {
    asio::co_spawn(io, pinger(), asio::detached);  // takes the lock and stalls
    stream->incoming(serverFrame(0x89, "p") + serverFrame(0x81, "m"));
    std::string read;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { read = co_await readOne(); },
        asio::detached);  // its pong waits behind the first ping
    // The read must get as far as its pong before the second ping starts, or the order checked
    // below would not be settled. Both sleeps together stay far under the second after which a
    // waiting pong is dropped.
    co_await sleep(std::chrono::milliseconds(20));
    asio::co_spawn(io, pinger(), asio::detached);  // waits behind the pong
    co_await sleep(std::chrono::milliseconds(20));
    stream->resumeWrites();
    co_await sleep(std::chrono::milliseconds(20));
    EXPECT_EQ(read, "m");
  });
  EXPECT_EQ(pings, (std::vector<std::string>{"ok", "ok"}));
  EXPECT_EQ(clientFrames(stream->written()),
            (std::vector<Written>{{0x89, ""}, {0x8A, "p"}, {0x89, ""}}));
}

TEST_F(ClientTest, APongThatCannotGetTheLockWithinASecondIsDropped) {
  // Here the ping holds the lock and the pong only waits for it. Nothing of the pong was sent, so
  // the connection stays usable and the stalled ping succeeds once writes resume.
  stream->stallWrites();
  std::optional<Status> ping;
  run([&]() -> asio::awaitable<void> {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { ping = co_await conn->ping(); }, asio::detached);
    stream->incoming(serverFrame(0x89, "late") + serverFrame(0x81, "after"));
    EXPECT_EQ(co_await readOne(), "after");  // a second later, without failing
    stream->resumeWrites();
    co_await sleep(std::chrono::milliseconds(20));
  });
  ASSERT_TRUE(ping.has_value());
  EXPECT_TRUE(ping->ok());
  EXPECT_EQ(clientFrames(stream->written()), (std::vector<Written>{{0x89, ""}}));
}

TEST_F(ClientTest, APongCutOffMidWriteBreaksLaterWrites) {
  // This time the pong itself holds the lock and stalls. The read goes on without it, but the
  // timeout sticks to the write side: a later ping fails even though the stream accepts writes
  // again.
  stream->stallWrites();
  stream->incoming(serverFrame(0x89, "p") + serverFrame(0x81, "next"));
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await readOne(), "next");
    stream->resumeWrites();
    EXPECT_EQ((co_await conn->ping()).error(),
              std::string("write tcp ") + kLocal + "->" + kRemote + ": i/o timeout");
  });
  EXPECT_EQ(stream->written(), "");
}

TEST_F(ClientTest, APongWriteFailureEndsTheReadUnlessItIsTransient) {
  struct Case {
    boost::system::error_code ec;
    bool readGoesOn;
  } cases[] = {
      {asio::error::broken_pipe, false},    {asio::error::connection_reset, false},
      {asio::error::would_block, true},     {asio::error::timed_out, true},
      {asio::error::no_buffer_space, true},
  };
  for (const auto& c : cases) {
    // A write failure stays with its connection, so each case needs a fresh one.
    reset("");
    // Reading the two frames is the first I/O step, writing the pong the second.
    stream->failCount() = {.failAt = 1, .error = c.ec};
    stream->incoming(serverFrame(0x89, "p") + serverFrame(0x81, "next"));
    // The system's wording of an error differs between platforms, so the expected text is built
    // from the code itself.
    const std::string failure =
        std::string("write tcp ") + kLocal + "->" + kRemote + ": wsasend: " + c.ec.message();
    run([&]() -> asio::awaitable<void> {
      const std::string want = c.readGoesOn ? "next" : "failed: " + failure;
      EXPECT_EQ(co_await readOne(), want) << c.ec;
      // The first failure of a write stays the answer to every later one.
      EXPECT_EQ((co_await conn->ping()).error(), failure);
    });
  }
}

}  // namespace
}  // namespace tovarek::ws
