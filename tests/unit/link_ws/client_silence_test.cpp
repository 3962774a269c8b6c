// A read given up on a peer that has gone quiet: what counts as a sign of life, and what time
// counts towards the limit.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "connection_fixture.hpp"
#include "ws_test_frames.hpp"

namespace tovarek::ws {
namespace {

namespace asio = boost::asio;
using testing::closePayload;
using testing::serverFrame;
using namespace std::chrono_literals;

// Steps well inside the limit, so that a busy machine's late timers do not matter.
constexpr auto kLimit = 300ms;
constexpr auto kStep = 60ms;
const std::string kSilence = "failed: websocket: no frame from the back-end for 300ms";

class SilenceTest : public testing::ConnectionFixture {
 protected:
  SilenceTest() { conn->setSilenceLimit(kLimit); }

  // Feeds the pieces one step apart, the first a step from now, on a coroutine of its own.
  void feedSlowly(std::vector<std::string> pieces) {
    asio::co_spawn(
        io,
        [this, pieces = std::move(pieces)]() -> asio::awaitable<void> {
          for (const auto& p : pieces) {
            co_await sleep(kStep);
            stream->incoming(p);
          }
        },
        asio::detached);
  }
};

TEST_F(SilenceTest, NothingAtAllFailsTheReadAfterTheLimitAndForGood) {
  run([&]() -> asio::awaitable<void> {
    const auto start = Clock::now();
    EXPECT_EQ(co_await readOne(), kSilence);
    EXPECT_GE(Clock::now() - start, kLimit);
    // Bytes that come too late change nothing: the reader is done with this connection.
    stream->incoming(serverFrame(0x81, "late"));
    EXPECT_EQ(co_await readOne(), kSilence);
  });
  EXPECT_EQ(stream->written(), "") << "silence is no reason to start a closing handshake";
}

// Each case runs longer than the limit in all, but never goes a whole limit without bytes.
TEST_F(SilenceTest, FramesOfAnyKindAndPartsOfOneKeepTheWaitGoing) {
  const std::string large(200000, 'x');
  const std::string largeFrame = serverFrame(0x82, large);
  std::vector<std::string> inPieces;
  for (std::size_t at = 0; at < largeFrame.size(); at += largeFrame.size() / 8 + 1) {
    inPieces.push_back(largeFrame.substr(at, largeFrame.size() / 8 + 1));
  }
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;
  } cases[] = {
      {"pings",
       {serverFrame(0x89, "1"), serverFrame(0x89, "2"), serverFrame(0x89, "3"),
        serverFrame(0x89, "4"), serverFrame(0x89, "5"), serverFrame(0x89, "6"),
        serverFrame(0x81, "job")},
       "job"},
      {"pongs",
       {serverFrame(0x8A, ""), serverFrame(0x8A, ""), serverFrame(0x8A, ""), serverFrame(0x8A, ""),
        serverFrame(0x8A, ""), serverFrame(0x8A, ""), serverFrame(0x81, "job")},
       "job"},
      {"fragments of one message",
       {serverFrame(0x01, "a"), serverFrame(0x00, "b"), serverFrame(0x00, "c"),
        serverFrame(0x00, "d"), serverFrame(0x00, "e"), serverFrame(0x00, "f"),
        serverFrame(0x80, "g")},
       "abcdefg"},
      {"one large frame arriving slowly", inPieces, large},
      {"pings, then a close frame",
       {serverFrame(0x89, ""), serverFrame(0x89, ""), serverFrame(0x89, ""), serverFrame(0x89, ""),
        serverFrame(0x89, ""), serverFrame(0x89, ""), serverFrame(0x88, closePayload(1000))},
       "failed: websocket: close 1000 (normal)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset(std::string());
    conn->setSilenceLimit(kLimit);
    ASSERT_GT(int(c.pieces.size()) * kStep, kLimit);
    feedSlowly(c.pieces);
    run([&]() -> asio::awaitable<void> {
      const std::string got = co_await readOne();
      EXPECT_TRUE(got == c.expected) << got.substr(0, 200);
    });
  }
}

// The wait starts afresh with the last bytes that came, wherever they stopped.
TEST_F(SilenceTest, SilenceAfterSomeBytesCountsFromTheLastOfThem) {
  const std::string cut = serverFrame(0x81, "hello").substr(0, 4);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  } cases[] = {
      {"pings, then nothing",
       {serverFrame(0x89, ""), serverFrame(0x89, ""), serverFrame(0x8A, "")}},
      {"a frame cut short", {cut.substr(0, 1), cut.substr(1, 2), cut.substr(3)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset(std::string());
    conn->setSilenceLimit(kLimit);
    feedSlowly(c.pieces);
    run([&]() -> asio::awaitable<void> {
      const auto start = Clock::now();
      EXPECT_EQ(co_await readOne(), kSilence);
      EXPECT_GE(Clock::now() - start, int(c.pieces.size()) * kStep + kLimit);
    });
  }
}

// What the reader does between reads (a delivery to a slow printer) is no wait for the peer.
TEST_F(SilenceTest, TimeBetweenReadsDoesNotCount) {
  stream->incoming(serverFrame(0x81, "one"));
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await readOne(), "one");
    // Meanwhile the peer's frames wait in the stream, as they wait in the socket's buffer.
    co_await sleep(2 * kLimit);
    stream->incoming(serverFrame(0x8A, "") + serverFrame(0x81, "two"));
    co_await sleep(2 * kLimit);
    EXPECT_EQ(co_await readOne(), "two");
    // And nothing waiting: the next read still has the whole limit from its own start.
    co_await sleep(2 * kLimit);
    feedSlowly({serverFrame(0x81, "three")});
    EXPECT_EQ(co_await readOne(), "three");
  });
}

}  // namespace
}  // namespace tovarek::ws
