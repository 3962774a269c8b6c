// The scripted stream that every module's tests put in place of a connection: what they rely on
// it for (chunks, endings, stalls that only cancel, close or a deadline end, partial writes, the
// fail count) and the fail loop over it.
#include "tests/unit/scripted_stream.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "net/await.hpp"
#include "tests/unit/fail_loop.hpp"

namespace tovarek::testing_stream {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using IoResult = net::ByteStream::IoResult;
using namespace std::chrono_literals;

// Runs `op` on `io` until nothing is left to do; its result.
template <class T>
T runToEnd(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> result;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T r) {
    if (e) std::rethrow_exception(e);
    result = std::move(r);
  });
  io.restart();
  io.run_for(10s);
  EXPECT_TRUE(result.has_value()) << "still waiting";
  return result.value_or(T{});
}

// Every read in turn until one fails: "bytes" or "!error message".
asio::awaitable<std::vector<std::string>> readAll(net::ByteStream& s) {
  std::vector<std::string> reads;
  char buf[8];
  for (;;) {
    auto [ec, n] = co_await s.readSome(asio::buffer(buf));
    if (ec) {
      reads.push_back("!" + ec.message());
      co_return reads;
    }
    reads.emplace_back(buf, n);
  }
}

TEST(ScriptedStream, ReadsFollowTheChunksTheLimitAndTheEnding) {
  const std::string eof = "!" + error_code(asio::error::eof).message();
  const std::string reset = "!" + error_code(asio::error::connection_reset).message();
  struct Case {
    std::vector<std::string> chunks;
    std::size_t readLimit;
    error_code ending;
    std::vector<std::string> reads;
  } cases[] = {
      {{"ab", "", "cde"}, 100, asio::error::eof, {"ab", "cde", eof}},
      // A chunk longer than the caller's 8-byte buffer is read across calls.
      {{"0123456789"}, 100, asio::error::eof, {"01234567", "89", eof}},
      {{"abcde", "f"}, 2, asio::error::connection_reset, {"ab", "cd", "e", "f", reset}},
      {{}, 100, asio::error::connection_reset, {reset}},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    ScriptedStream s(io.get_executor());
    for (const auto& chunk : c.chunks) s.incoming(chunk);
    s.readLimit(c.readLimit);
    s.end(c.ending);
    EXPECT_EQ(runToEnd(io, readAll(s)), c.reads) << c.chunks.size() << " chunks";
  }
}

// A read with nothing scripted waits; each way of giving it up ends it at once, and only close
// leaves the stream unusable.
TEST(ScriptedStream, AStalledReadEndsOnlyByMoreBytesCancelCloseOrADeadline) {
  const std::string aborted = "!" + error_code(asio::error::operation_aborted).message();
  const std::string closed = "!" + error_code(asio::error::bad_descriptor).message();
  struct Case {
    const char* name;
    std::function<void(ScriptedStream&, std::unique_ptr<net::Connection>&)> giveUp;
    std::string first, next;
  } cases[] = {
      {"more bytes", [](auto& s, auto&) { s.incoming("x"); }, "x", "y"},
      {"cancel", [](auto&, auto& handle) { handle->cancel(); }, aborted, "y"},
      {"close", [](auto&, auto& handle) { handle->close(); }, aborted, closed},
      {"handle dropped", [](auto&, auto& handle) { handle.reset(); }, aborted, closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ScriptedStream s(io.get_executor());
    auto handle = s.connection();
    std::string first;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          char b[4];
          auto [ec, n] = co_await handle->readSome(asio::buffer(b));
          first = ec ? "!" + ec.message() : std::string(b, n);
        },
        asio::detached);
    io.run_for(20ms);
    ASSERT_TRUE(first.empty()) << "the read did not wait";
    c.giveUp(s, handle);
    io.run();
    EXPECT_EQ(first, c.first);
    s.incoming("y");
    s.end();
    EXPECT_EQ(runToEnd(io, readAll(s)).front(), c.next);
  }
}

TEST(ScriptedStream, ADeadlineGivesUpAStalledReadAndTheStreamStaysUsable) {
  asio::io_context io;
  ScriptedStream s(io.get_executor());
  auto late = runToEnd(io, [&]() -> asio::awaitable<std::optional<IoResult>> {
    char b[4];
    co_return co_await net::beforeDeadline(s.readSome(asio::buffer(b)),
                                           std::chrono::steady_clock::now() + 5ms);
  }());
  EXPECT_FALSE(late.has_value());
  s.incoming("z").end();
  EXPECT_EQ(runToEnd(io, readAll(s)).front(), "z");
}

TEST(ScriptedStream, WritesTakeAtMostTheLimitAndStallWhereThePeerStopsTaking) {
  asio::io_context io;
  ScriptedStream s(io.get_executor());
  std::vector<std::string> pieces;
  s.onWrite = [&](std::string_view p) { pieces.emplace_back(p); };
  s.writeLimit(3);
  auto some = runToEnd(io, s.writeSome(asio::buffer(std::string_view("abcdef"))));
  EXPECT_EQ(some, (IoResult{{}, 3}));

  // The peer takes two more bytes, then nothing: writeAll keeps them and waits until cancelled.
  s.stallWritesAfter(5);
  auto all = runToEnd(io, [&]() -> asio::awaitable<IoResult> {
    auto t = asio::steady_timer(io, 5ms);
    t.async_wait([&](error_code) { s.cancel(); });
    co_return co_await s.writeAll(asio::buffer(std::string_view("ghij")));
  }());
  EXPECT_EQ(all, (IoResult{asio::error::operation_aborted, 2}));
  EXPECT_EQ(s.written(), "abcgh");
  EXPECT_EQ(pieces, (std::vector<std::string>{"abc", "gh"}));

  // Once it takes again, a writeAll goes through whole.
  s.resumeWrites();
  EXPECT_EQ(runToEnd(io, s.writeAll(asio::buffer(std::string_view("klmnop")))), (IoResult{{}, 6}));
  EXPECT_EQ(s.written(), "abcghklmnop");
}

// One count over two streams: the third step fails, and so does every step after it, whichever
// stream or kind of step it is.
TEST(ScriptedStream, TheFailCountBreaksTheNthStepAndEveryOneAfter) {
  asio::io_context io;
  FailCount fc{.failAt = 2, .error = asio::error::broken_pipe};
  ScriptedStream a(io.get_executor(), fc), b(io.get_executor(), fc);
  a.incoming("x");
  b.incoming("y");
  const auto steps = runToEnd(io, [&]() -> asio::awaitable<std::vector<error_code>> {
    std::vector<error_code> r;
    char buf[1];
    r.push_back((co_await a.readSome(asio::buffer(buf))).first);
    r.push_back((co_await b.writeAll(asio::buffer("1", 1))).first);
    r.push_back((co_await b.readSome(asio::buffer(buf))).first);
    r.push_back(a.shutdownSend());
    r.push_back((co_await a.writeSome(asio::buffer("2", 1))).first);
    co_return r;
  }());
  const error_code ok, broken = asio::error::broken_pipe;
  EXPECT_EQ(steps, (std::vector{ok, ok, broken, broken, broken}));
  EXPECT_TRUE(fc.reached());
  EXPECT_EQ(a.brokenStep(), "shutdownSend");
  EXPECT_EQ(b.brokenStep(), "readSome");
  EXPECT_EQ(b.written(), "1");
  EXPECT_FALSE(a.sendShut());
}

TEST(ScriptedStream, SendQueueAnswersInTurnAndRepeatsTheLast) {
  asio::io_context io;
  ScriptedStream s(io.get_executor());
  EXPECT_FALSE(s.sendQueue(10).has_value()) << "unscripted: cannot tell";
  s.answerSendQueue({platform::SendQueue{.unacknowledged = 4}, std::nullopt,
                     platform::SendQueue{.unacknowledged = 0, .closed = true}});
  EXPECT_EQ(s.sendQueue(10)->unacknowledged, 4u);
  EXPECT_FALSE(s.sendQueue(10).has_value());
  EXPECT_TRUE(s.sendQueue(10)->closed);
  EXPECT_TRUE(s.sendQueue(10)->closed);
}

// An exchange of two steps: write a request, read its answer.
asio::awaitable<bool> exchange(asio::io_context& io, FailCount& fc, bool swallowFailures) {
  ScriptedStream s(io.get_executor(), fc);
  s.incoming("pong");
  auto [wec, wn] = co_await s.writeAll(asio::buffer("ping", 4));
  char buf[4];
  auto [rec, rn] = co_await s.readSome(asio::buffer(buf));
  co_return swallowFailures || (!wec && !rec);
}

TEST(FailLoop, BreaksEachStepInTurnAndCountsTheSteps) {
  EXPECT_EQ(failLoop([](asio::io_context& io, FailCount& fc) { return exchange(io, fc, false); }),
            2u);
}

TEST(FailLoop, AnOperationThatHidesABrokenStepIsReported) {
  EXPECT_NONFATAL_FAILURE(
      failLoop([](asio::io_context& io, FailCount& fc) { return exchange(io, fc, true); }),
      "succeeded although an I/O step failed");
}

}  // namespace
}  // namespace tovarek::testing_stream
