// The supervision loop over connections that end in each way a connection can end, with the
// pause cut to milliseconds.
#include "link/supervisor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/unit/link/memory_backend.hpp"
#include "tests/unit/log_capture.hpp"

namespace tovarek::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing_link;
using testing_log::LogCapture;

// Each configured second lasts this long here.
constexpr auto kSecond = 3ms;
// The line names the configured 7, while the pause itself lasts 7 * 3ms = 21ms here.
const std::string kReconnect = "[Tovarek] 7 秒后重连...";
// The message handler below compares a whole payload with this text to choose std::bad_alloc; a
// non-empty payload that differs gets the runtime error instead.
constexpr std::string_view kJobThatThrows = "a job too large for the memory left";

using Open = OpenConnection;

struct Case {
  std::string name;
  std::string url;
  // Makes the opening step; null where the opening is never reached.
  std::function<Open(asio::io_context&, FailCount&)> open;
  // In log order and without the reconnect line, which the test appends after each attempt.
  std::vector<std::string> linesOfOneAttempt;
};

// Each case compares the whole log of three attempts, so a missing, extra or reordered line fails
// it, as does a loop that stops after one kind of end.
TEST(Supervision, OneConnectionAfterAnotherWithThePauseAndItsLine) {
  const Case cases[] = {
      {"a URL that does not parse",
       "ws://[::1/agent",
       nullptr,
       {"[Tovarek] URL 格式错误: parse \"ws://[::1/agent\": missing ']' in host"}},
      {"an opening that fails",
       "wss://backend.test/agent",
       [](asio::io_context&, FailCount&) -> Open {
         return
             [](URL, ws::Headers,
                ws::Clock::duration) -> asio::awaitable<Result<std::shared_ptr<ws::Connection>>> {
               co_return Failure{"dial tcp 10.0.0.1:443: connect: connection refused"};
             };
       },
       {"[Tovarek] 连接失败: dial tcp 10.0.0.1:443: connect: connection refused"}},
      {"a connection the back-end drops",
       "wss://backend.test/agent",
       [](asio::io_context& io, FailCount& failCount) -> Open {
         // Called anew for each attempt, so each gets a back-end and connection of its own; io and
         // failCount are held by reference and must outlive the loop's use of this.
         return [&io, &failCount](URL, ws::Headers, ws::Clock::duration)
                    -> asio::awaitable<Result<std::shared_ptr<ws::Connection>>> {
           MemoryBackend* backend = nullptr;
           auto connection = memoryConnection(io.get_executor(), {}, failCount, backend);
           // The stream ends before the connection is handed over, so the reader meets the end
           // without a close frame: hence 1006 and not 1000.
           backend->end();
           co_return connection;
         };
       },
       {"[Tovarek] 已连接到后端",
        "[Tovarek] 读取消息失败: websocket: close 1006 (abnormal closure): unexpected EOF"}},
      // What escapes a connection, an allocation that failed above all, ends that connection
      // only: the loop goes on as after any other end.
      {"an opening that runs out of memory",
       "wss://backend.test/agent",
       [](asio::io_context&, FailCount&) -> Open {
         return
             [](URL, ws::Headers,
                ws::Clock::duration) -> asio::awaitable<Result<std::shared_ptr<ws::Connection>>> {
               throw std::bad_alloc();
               // Keeps the lambda a coroutine: the exception then comes out where the opening is
               // awaited, not from the plain call.
               co_return Failure{"not reached"};
             };
       },
       {"[Tovarek] 任务异常: out of memory"}},
      {"a job that runs out of memory",
       "wss://backend.test/agent",
       [](asio::io_context& io, FailCount& failCount) -> Open {
         return [&io, &failCount](URL, ws::Headers, ws::Clock::duration)
                    -> asio::awaitable<Result<std::shared_ptr<ws::Connection>>> {
           MemoryBackend* backend = nullptr;
           auto connection = memoryConnection(io.get_executor(), {}, failCount, backend);
           backend->send(serverFrame(0x1, kJobThatThrows));
           co_return connection;
         };
       },
       {"[Tovarek] 已连接到后端", "[Tovarek] 任务异常: out of memory"}},
      {"a job that throws something else",
       "wss://backend.test/agent",
       [](asio::io_context& io, FailCount& failCount) -> Open {
         return [&io, &failCount](URL, ws::Headers, ws::Clock::duration)
                    -> asio::awaitable<Result<std::shared_ptr<ws::Connection>>> {
           MemoryBackend* backend = nullptr;
           auto connection = memoryConnection(io.get_executor(), {}, failCount, backend);
           // The text only has to be non-empty and differ from kJobThatThrows; what is thrown is
           // decided in the handler.
           backend->send(serverFrame(0x1, "throw a runtime error"));
           co_return connection;
         };
       },
       {"[Tovarek] 已连接到后端", "[Tovarek] 任务异常: no such printer\\x0aforged line"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FailCount failCount;
    LinkSettings settings;
    settings.backend = parseURL(c.url);
    // No ping falls due within the test, so no heartbeat line can mix with the expected ones.
    settings.timings.heartbeatPeriod = std::chrono::hours(1);
    settings.timings.reconnect = {7, kSecond};  // the line names the configured 7
    settings.onMessage = [](ws::ByteBuffer buffer) -> asio::awaitable<void> {
      const std::span<char> message = buffer.bytes();
      if (std::string_view(message.data(), message.size()) == kJobThatThrows) {
        throw std::bad_alloc();
      }
      // The line break in the text must come out as \x0a in the log, so that one failure cannot
      // pass for two lines.
      if (!message.empty()) throw std::runtime_error("no such printer\nforged line");
      co_return;
    };
    // Without an opening step the default stays in place, unused, since the URL fails first.
    if (c.open) settings.open = c.open(io, failCount);

    std::vector<std::string> want;
    // A dropped connection, with two lines of its own, gives 3 * (2 + 1) = 9 lines; a failed
    // opening gives 6.
    for (int attempt = 0; attempt < 3; ++attempt) {
      want.insert(want.end(), c.linesOfOneAttempt.begin(), c.linesOfOneAttempt.end());
      want.push_back(kReconnect);
    }

    LogCapture log;
    const auto start = Clock::now();
    // The loop is not expected to return: it is still in its third pause when io goes. Should it
    // end early, io runs out of work, run_one_for returns 0 and the comparison fails instead of
    // hanging.
    asio::co_spawn(io, superviseBackendConnection(settings), asio::detached);
    // Until the third pause begins.
    while (log.messages().size() < want.size() && io.run_one_for(5s) > 0) {
    }
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(log.messages(), want);
    // The third pause has only begun, so the least time is 2 * 21ms = 42ms. There is no upper
    // bound, as a busy machine may take longer.
    EXPECT_GE(elapsed, 2 * 7 * kSecond) << "two pauses lie between three attempts";
  }
}

// A delay is a pause of that many seconds, but one the clock cannot count must not wrap round
// into a negative or short pause.
TEST(ReconnectDelay, PausesTheConfiguredSecondsCutToACentury) {
  using std::chrono::seconds;
  // 3,153,600,000 seconds of 365-day years. That is past 32 bits, hence the LL on the first
  // factor, yet about 3.15e18 in nanoseconds, which a signed 64-bit count still holds.
  constexpr std::int64_t kCentury = 100LL * 365 * 24 * 3600;
  const struct {
    std::int64_t configured;
    Clock::duration want;
  } cases[] = {
      {5, seconds(5)},
      {1, seconds(1)},
      {kCentury, seconds(kCentury)},
      {kCentury + 1, seconds(kCentury)},
      {INT64_MAX, seconds(kCentury)},
      {0, seconds(0)},
      {-3, seconds(0)},
  };
  for (const auto& c : cases) {
    // The second member is left at its default, so real seconds are expected here, unlike the 3ms
    // ones above.
    EXPECT_EQ(ReconnectDelay{c.configured}.pause(), c.want) << c.configured;
  }
}

}  // namespace
}  // namespace tovarek::link
