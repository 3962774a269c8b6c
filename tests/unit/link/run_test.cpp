// The life of one back-end connection over a back-end played in memory, with the heartbeat
// period cut to milliseconds: opening, messages, pings, the silence limit and every way it ends.
// The real-time heartbeat is left to the end-to-end suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "job/dispatcher.hpp"
#include "link/backend.hpp"
#include "link/outbox.hpp"
#include "tests/unit/link/memory_backend.hpp"
#include "tests/unit/log_capture.hpp"

namespace tovarek::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing_link;
using testing_log::LogCapture;

constexpr auto kPeriod = 10ms;
const std::string kConnected = "[Tovarek] 已连接到后端";
const std::string kClosedNormally = "[Tovarek] 读取消息失败: websocket: close 1000 (normal)";

// One runBackendConnection over a MemoryBackend, and everything it left behind.
class LinkRun {
  // First, so that it goes last: the settings' handlers may hold objects of the loop's (a
  // dispatcher's timer), which must go while the loop is still there.
  asio::io_context io_;

 public:
  explicit LinkRun(MemoryBackend::Script script, std::chrono::milliseconds period = kPeriod) {
    reopen(script);
    settings.backend = parseURL("wss://backend.test/agent?k=1");
    settings.bearerToken = "secret";
    settings.timings.heartbeatPeriod = period;
    settings.timings.openingLimit = 123ms;
    settings.onMessage = [this](ws::ByteBuffer buffer) -> asio::awaitable<void> {
      const std::span<char> m = buffer.bytes();
      messages.emplace_back(m.begin(), m.end());
      co_await onMessage(m);
    };
    settings.open = [this](URL url, ws::Headers headers, ws::Clock::duration limit)
        -> asio::awaitable<Result<std::shared_ptr<ws::Connection>>> {
      openedURL = url.string();
      openedHeaders = headers;
      openingLimit = limit;
      co_return connection_;
    };
    settings.onConnected = [this] { states.push_back("connected"); };
    settings.onEnded = [this](std::string failure) { states.push_back("ended: " + failure); };
  }

  // The next run opens a fresh connection over a fresh back-end, with no failures to come.
  void reopen(MemoryBackend::Script script) {
    failCount = {};
    connection_ = memoryConnection(io_.get_executor(), script, failCount, backend);
  }

  // Runs the connection until it is over and nothing is left waiting; the log lines it wrote.
  std::vector<std::string> run() {
    io_.restart();
    LogCapture log;
    bool done = false;
    std::exception_ptr thrown;
    start = Clock::now();
    asio::co_spawn(io_, runBackendConnection(settings), [&](std::exception_ptr e) {
      thrown = e;
      done = true;
      ended = Clock::now();
    });
    io_.run_for(10s);
    if (thrown) std::rethrow_exception(thrown);
    EXPECT_TRUE(done) << "the connection did not end";
    EXPECT_TRUE(io_.stopped()) << "the reader or the heartbeat is still waiting";
    return log.messages();
  }

  asio::io_context& io() { return io_; }

  FailCount failCount;
  MemoryBackend* backend = nullptr;
  LinkSettings settings;
  // What the handler does with each message after it is recorded.
  std::function<asio::awaitable<void>(std::span<char>)> onMessage =
      [](std::span<char>) -> asio::awaitable<void> { co_return; };
  std::vector<std::string> messages;
  // What the state hooks were told, in order.
  std::vector<std::string> states;
  std::string openedURL;
  ws::Headers openedHeaders;
  ws::Clock::duration openingLimit{};
  Clock::time_point start, ended;

 private:
  std::shared_ptr<ws::Connection> connection_;
};

TEST(LinkRun, OpensWithTheSettingsAndHandsOverEachMessageBeforeReadingTheNext) {
  LinkRun link({.closeAfterPings = 3});
  std::vector<std::string> events;
  link.onMessage = [&](std::span<char> m) -> asio::awaitable<void> {
    const std::string text(m.begin(), m.end());
    events.push_back("start " + text);
    // Taking a period over each message: the next one waits in the stream meanwhile.
    asio::steady_timer busy(link.io(), kPeriod);
    co_await busy.async_wait(net::kAwait);
    events.push_back("end " + text);
  };
  link.backend->send(serverFrame(0x1, "first") + serverFrame(0x2, "second"));
  EXPECT_EQ(link.run(), (std::vector{kConnected, kClosedNormally}));
  EXPECT_EQ(link.openedURL, "wss://backend.test/agent?k=1");
  ASSERT_EQ(link.openedHeaders.size(), 1u);
  EXPECT_EQ(link.openedHeaders[0].name, "Authorization");
  EXPECT_EQ(link.openedHeaders[0].value, "Bearer secret");
  EXPECT_EQ(link.openingLimit, 123ms);
  EXPECT_EQ(events,
            (std::vector<std::string>{"start first", "end first", "start second", "end second"}));
}

// Each message's buffer becomes the handler's: it may keep it past the read of the next, which
// lands in a buffer of its own.
TEST(LinkRun, TheHandlerKeepsEachMessageBuffer) {
  LinkRun link({.closeAfterPings = 1});
  std::vector<ws::ByteBuffer> kept;
  link.settings.onMessage = [&](ws::ByteBuffer message) -> asio::awaitable<void> {
    kept.push_back(std::move(message));
    co_return;
  };
  link.backend->send(serverFrame(0x1, "first") + serverFrame(0x2, "second"));
  EXPECT_EQ(link.run(), (std::vector{kConnected, kClosedNormally}));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].view(), "first");
  EXPECT_EQ(kept[1].view(), "second");
}

// Jobs received while deliveries run outlive the connection that brought them: the reader reads
// on to the back-end's close, and each job is delivered once, after the connection has ended.
TEST(LinkRun, JobsReceivedBeforeTheConnectionEndsAreDeliveredOnce) {
  LinkRun link({.closeAfterPings = 1});
  std::vector<std::string> delivered;
  job::Dispatcher dispatcher(
      link.io().get_executor(), {},
      [&](std::string_view address, std::int64_t,
          std::span<char> data) -> asio::awaitable<job::PrintOutcome> {
        // Each delivery lasts until the connection is over.
        asio::steady_timer later(link.io());
        while (link.ended == Clock::time_point{}) {
          later.expires_after(1ms);
          co_await later.async_wait(net::kAwait);
        }
        delivered.push_back(std::string(address) + " " + std::string(data.begin(), data.end()));
        co_return job::PrintOutcome{};
      });
  link.settings.onMessage = [dispatcher](ws::ByteBuffer message) {
    return dispatcher.accept(std::move(message));
  };
  const auto job = [](const std::string& printer, const std::string& data) {
    return serverFrame(0x1, R"({"printer_ip":")" + printer +
                                R"(","printer_port":9100,"data_base64":")" + data + R"("})");
  };
  link.backend->send(job("a", "YTE=") + job("a", "YTI=") + job("b", "YjE="));
  EXPECT_EQ(link.run(), (std::vector{kConnected, kClosedNormally}));
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered, (std::vector<std::string>{"a YTE=", "a YTI=", "b YjE="}));
}

TEST(LinkRun, PingsOncePerPeriodFromTheOpening) {
  LinkRun link({.closeAfterPings = 5});
  EXPECT_EQ(link.run(), (std::vector{kConnected, kClosedNormally}));
  std::vector<int> opcodes;
  for (const Written& w : link.backend->written()) opcodes.push_back(w.opcode);
  // Five pings, then the reply to the back-end's close.
  EXPECT_EQ(opcodes, (std::vector{kPing, kPing, kPing, kPing, kPing, kClose}));
  for (int i = 0; i < 5; ++i) {
    EXPECT_GE(link.backend->written()[i].at - link.start, (i + 1) * kPeriod) << "ping " << i;
  }
}

TEST(LinkRun, ASilentBackEndIsGivenUpAfterTwoAndAHalfPeriods) {
  LinkRun link({.answerPings = false});
  EXPECT_EQ(
      link.run(),
      (std::vector<std::string>{
          kConnected, "[Tovarek] 读取消息失败: websocket: no frame from the back-end for 25ms"}));
  EXPECT_GE(link.ended - link.start, 25ms);
  // It kept pinging meanwhile, and left without a closing handshake.
  EXPECT_GE(link.backend->pings(), 2);
  EXPECT_EQ(link.backend->pings(), int(link.backend->written().size()));
  EXPECT_TRUE(link.backend->closed());
}

TEST(LinkRun, AFailedPingEndsTheConnectionWithItsLine) {
  LinkRun link({});
  // The reader's first read is step 0; the first ping is step 1.
  link.failCount = {.failAt = 1, .error = asio::error::broken_pipe};
  const std::string cause = boost::system::error_code(asio::error::broken_pipe).message();
  EXPECT_EQ(link.run(),
            (std::vector<std::string>{
                kConnected,
                "[Tovarek] 发送心跳失败: write tcp 10.0.0.2:50000->10.0.0.1:443: wsasend: " + cause,
                // The connection is dropped at once, and the reader learns of it.
                "[Tovarek] 读取消息失败: read tcp 10.0.0.2:50000->10.0.0.1:443: use of closed "
                "network connection"}));
  EXPECT_TRUE(link.backend->written().empty());
  EXPECT_TRUE(link.backend->closed());
}

// With an hour's period the run ends within the test only if the reader's end cuts the
// heartbeat's wait short.
TEST(LinkRun, AFailedReadEndsItAndTheHeartbeatStopsAtOnce) {
  LinkRun link({}, std::chrono::hours(1));
  link.backend->end();
  EXPECT_EQ(link.run(), (std::vector<std::string>{
                            kConnected,
                            "[Tovarek] 读取消息失败: websocket: close 1006 (abnormal closure): "
                            "unexpected EOF"}));
  EXPECT_TRUE(link.backend->written().empty());
  EXPECT_TRUE(link.backend->closed());
}

// A reply the agent owes the back-end waits no longer than the link's control-reply limit: here
// the close reply to a back-end that takes no bytes.
TEST(LinkRun, AStalledReplyIsGivenUpAtTheControlReplyLimit) {
  LinkRun link({.stallWrites = true}, std::chrono::hours(1));
  link.settings.timings.controlReplyLimit = 30ms;
  link.backend->send(serverFrame(kClose, "\x03\xE8"));
  EXPECT_EQ(link.run(), (std::vector{kConnected, kClosedNormally}));
  EXPECT_GE(link.ended - link.start, 30ms);
  EXPECT_LT(link.ended - link.start, ws::kControlReplyLimit) << "the built-in limit was used";
}

// Whichever I/O step fails, the connection ends: the reader logs its end last, a failed ping is
// logged before it, nothing is left waiting, and the messages read before the failure were
// handed over in order.
TEST(LinkRun, AFailureAtAnyStepEndsTheConnectionCleanly) {
  const std::string pingFailed = "[Tovarek] 发送心跳失败: ";
  const std::string readFailed = "[Tovarek] 读取消息失败: ";
  const std::vector<std::string> sent = {"first", "second"};
  for (std::size_t step = 0;; ++step) {
    ASSERT_LT(step, 100u) << "the connection never got past its failures";
    SCOPED_TRACE("failing from I/O step " + std::to_string(step));
    LinkRun link({.closeAfterPings = 3});
    link.failCount.failAt = step;
    link.backend->send(serverFrame(0x1, sent[0]));
    link.backend->send(serverFrame(0x1, sent[1]));
    const std::vector<std::string> lines = link.run();
    EXPECT_TRUE(link.backend->closed());
    EXPECT_TRUE(std::equal(link.messages.begin(), link.messages.end(), sent.begin(),
                           sent.begin() + std::min(link.messages.size(), sent.size())));
    if (!link.backend->failed()) {
      // Past the last step: the connection ran its whole course.
      EXPECT_EQ(lines, (std::vector{kConnected, kClosedNormally}));
      EXPECT_EQ(link.messages, sent);
      break;
    }
    ASSERT_GE(lines.size(), 2u);
    ASSERT_LE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), kConnected);
    EXPECT_TRUE(lines.back().starts_with(readFailed)) << lines.back();
    if (lines.size() == 3) {
      EXPECT_TRUE(lines[1].starts_with(pingFailed)) << lines[1];
    }
    // The state hooks hear of the end once, with the failure that ended it: a failed ping's
    // when it came first, not the reader's failure that follows from it.
    const std::string& first = lines[1];
    EXPECT_EQ(link.states, (std::vector<std::string>{
                               "connected", "ended: " + first.substr(first.find(": ") + 2)}));
  }
}

TEST(LinkRun, TheStateHooksHearOfEachEndWithItsFailure) {
  {
    LinkRun link({.closeAfterPings = 1});
    link.run();
    EXPECT_EQ(link.states,
              (std::vector<std::string>{"connected", "ended: websocket: close 1000 (normal)"}));
  }
  {
    LinkRun link({});
    link.settings.open =
        [](URL, ws::Headers,
           ws::Clock::duration) -> asio::awaitable<Result<std::shared_ptr<ws::Connection>>> {
      co_return Failure{"dial tcp 10.0.0.1:443: connectex: Connection refused\x1b"};
    };
    link.run();
    // No connection: no "connected", and the failure as the log shows it, escaped.
    EXPECT_EQ(link.states,
              (std::vector<std::string>{
                  "ended: dial tcp 10.0.0.1:443: connectex: Connection refused\\x1b"}));
  }
  {
    LinkRun link({});
    link.settings.backend = parseURL("wss://[::1");
    const auto lines = link.run();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(link.states,
              (std::vector<std::string>{"ended: " + lines[0].substr(lines[0].find(": ") + 2)}));
  }
  {
    // Whatever escapes the reader ends the connection; the hooks hear its text.
    LinkRun link({}, std::chrono::hours(1));
    link.settings.onMessage = [](ws::ByteBuffer) -> asio::awaitable<void> {
      throw std::bad_alloc();
      co_return;
    };
    link.backend->send(serverFrame(0x1, "job"));
    link.run();
    EXPECT_EQ(link.states, (std::vector<std::string>{"connected", "ended: out of memory"}));
  }
}

// What waits in the outbox goes first, in order, before the first ping; what is posted during the
// connection follows as it comes. Each leaves the outbox once sent.
TEST(LinkRun, SendsWhatWaitsInTheOutboxFirstThenWhatIsPosted) {
  LinkRun link({.closeAfterPings = 1});
  auto outbox = std::make_shared<Outbox>(link.io().get_executor());
  link.settings.outbox = outbox;
  outbox->post("r1", "1");
  outbox->post("r2", "2");
  link.onMessage = [&](std::span<char> m) -> asio::awaitable<void> {
    outbox->post("after " + std::string(m.begin(), m.end()), "3");
    co_return;
  };
  link.backend->send(serverFrame(0x1, "job"));
  EXPECT_EQ(link.run(), (std::vector{kConnected, kClosedNormally}));
  EXPECT_EQ(link.backend->texts(), (std::vector<std::string>{"r1", "r2", "after job"}));
  std::vector<int> opcodes;
  for (const Written& w : link.backend->written()) opcodes.push_back(w.opcode);
  EXPECT_EQ(opcodes, (std::vector{kText, kText, kText, kPing, kClose}));
  EXPECT_EQ(outbox->size(), 0u);
}

// A result that cannot be written ends the connection as a failed ping does, and is kept: the
// next connection sends it first.
TEST(LinkRun, AFailedSendEndsTheConnectionAndTheNextSendsItFirst) {
  LinkRun link({}, std::chrono::hours(1));
  auto outbox = std::make_shared<Outbox>(link.io().get_executor());
  link.settings.outbox = outbox;
  outbox->post("r1", "1");
  // The reader's first read is step 0; the first write is step 1.
  link.failCount = {.failAt = 1, .error = asio::error::broken_pipe};
  const std::string cause = boost::system::error_code(asio::error::broken_pipe).message();
  EXPECT_EQ(
      link.run(),
      (std::vector<std::string>{
          kConnected,
          "[Tovarek] 发送任务结果失败: write tcp 10.0.0.2:50000->10.0.0.1:443: wsasend: " + cause,
          "[Tovarek] 读取消息失败: read tcp 10.0.0.2:50000->10.0.0.1:443: use of closed "
          "network connection"}));
  EXPECT_TRUE(link.backend->closed());
  EXPECT_EQ(outbox->size(), 1u);

  link.reopen({.closeAfterPings = 1});
  link.settings.timings.heartbeatPeriod = kPeriod;
  outbox->post("r2", "2");
  EXPECT_EQ(link.run(), (std::vector{kConnected, kClosedNormally}));
  EXPECT_EQ(link.backend->texts(), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(outbox->size(), 0u);
}

// Whichever I/O step fails, every result reaches the back-end once, in order, over this
// connection and the next.
TEST(LinkRun, EachResultArrivesOnceInOrderWhicheverStepFails) {
  const std::vector<std::string> results = {"r1", "r2", "r3"};
  for (std::size_t step = 0;; ++step) {
    ASSERT_LT(step, 100u) << "the connection never got past its failures";
    SCOPED_TRACE("failing from I/O step " + std::to_string(step));
    LinkRun link({.closeAfterPings = 2});
    auto outbox = std::make_shared<Outbox>(link.io().get_executor());
    link.settings.outbox = outbox;
    for (const std::string& r : results) outbox->post(r, r);
    link.failCount.failAt = step;
    link.run();
    std::vector<std::string> arrived = link.backend->texts();
    const bool failed = link.backend->failed();
    link.reopen({.closeAfterPings = 1});
    link.run();
    for (const std::string& t : link.backend->texts()) arrived.push_back(t);
    EXPECT_EQ(arrived, results);
    EXPECT_EQ(outbox->size(), 0u);
    if (!failed) break;
  }
}

}  // namespace
}  // namespace tovarek::link
