#include "delivery/raw_print.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/net_error.hpp"
#include "delivery/raw_print_detail.hpp"
#include "platform/send_queue.hpp"
#include "platform/socket_options.hpp"
#include "tests/unit/log_messages.hpp"
#include "tests/unit/net/loopback.hpp"

namespace tovarek::delivery {
namespace {

using namespace testing_loopback;
using Kind = PrintOutcome::Kind;

using testing_log::messages;

std::string randomBytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string targetLine(const std::string& target, std::size_t len) {
  return "[Tovarek] 打印到 " + target + " (len=" + std::to_string(len) + ")";
}
std::string printedLine(const std::string& target) { return "[Tovarek] 打印成功: " + target; }

struct Delivery {
  PrintOutcome outcome;
  std::vector<std::string> lines;
};

raw_print_detail::Limits quick(Clock::duration stalledWrite = kStalledWriteLimit) {
  return {stalledWrite, {.quiet = 50ms, .talk = 300ms, .overall = 10s}, {}};
}

class RawPrint : public ::testing::Test {
 protected:
  // One delivery of the Base64 text `data`, with the lines that it logged. A printer peer must
  // already be running on `io`. The end of a delivery waits for milliseconds here, not for the
  // product's periods.
  Delivery print(std::string_view address, std::int64_t port, std::string data,
                 raw_print_detail::Limits limits = quick(), std::chrono::seconds bound = 60s) {
    Delivery d;
    testing::internal::CaptureStderr();
    runToEnd(
        io,
        [&]() -> asio::awaitable<void> {
          d.outcome = co_await raw_print_detail::rawPrint(address, port, data, limits);
        },
        bound);
    d.lines = messages(testing::internal::GetCapturedStderr());
    return d;
  }

  asio::io_context io;
};

TEST_F(RawPrint, WritesTheDecodedBytesUnchangedThenCloses) {
  std::string wrapped = encodeBase64(randomBytes(1000));
  for (std::size_t i = 76; i < wrapped.size(); i += 78) wrapped.insert(i, "\r\n");
  std::string allBytes;
  for (int i = 0; i < 3 * 256; ++i) allBytes.push_back(static_cast<char>(i));
  const std::string large = randomBytes(3 << 20);  // decoded on the worker
  struct Case {
    const char* name;
    std::string text;
    std::string bytes;
  } cases[] = {
      {"every byte value", encodeBase64(allBytes), allBytes},
      {"lines broken by CR LF", wrapped, randomBytes(1000)},
      {"empty", "", ""},
      {"nothing but line breaks", "\r\n\r\n", ""},
      {"large", encodeBase64(large), large},
  };
  for (auto& c : cases) {
    Sink printer(io);
    asio::co_spawn(io, printer.serve(1), asio::detached);
    const std::string target = "127.0.0.1:" + std::to_string(printer.port());
    const auto d = print("127.0.0.1", printer.port(), c.text);
    EXPECT_TRUE(d.outcome.printed()) << c.name << ": " << d.outcome.text;
    EXPECT_EQ(d.outcome.text, "") << c.name;
    EXPECT_EQ(d.lines, (std::vector{targetLine(target, c.bytes.size()), printedLine(target)}))
        << c.name;
    ASSERT_EQ(printer.received.size(), 1u) << c.name;
    EXPECT_TRUE(printer.received[0] == c.bytes) << c.name;
  }
}

TEST_F(RawPrint, BadBase64IsLoggedAloneAndConnectsNowhere) {
  std::string largeBad = encodeBase64(randomBytes(3 << 20));
  const std::size_t badAt = largeBad.size() - 10;
  largeBad[badAt] = '-';
  struct Case {
    std::string text;
    std::size_t offset;
  } cases[] = {
      {"QQ", 0},        {"QUJDRA", 4}, {"QQ=", 3},        {"QQ==QUJD", 4},
      {"QUJD QUJD", 4}, {"-_8=", 0},   {largeBad, badAt},
  };
  auto listener = listenOn(io, kV4);
  for (auto& c : cases) {
    const auto d = print("127.0.0.1", listener.local_endpoint().port(), c.text);
    const std::string error = "illegal base64 data at input byte " + std::to_string(c.offset);
    EXPECT_EQ(d.outcome.kind, Kind::BadData);
    EXPECT_EQ(d.outcome.text, error);
    EXPECT_EQ(d.lines, std::vector<std::string>{"[Tovarek] Base64 解码失败: " + error});
  }
  listener.non_blocking(true);
  boost::system::error_code ec;
  listener.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block) << "a connection was made";
}

TEST_F(RawPrint, ConnectFailuresLogTheTargetThenTheError) {
  const auto refused = refusedPort(io);
  const std::string p = std::to_string(refused);
  struct Case {
    std::string address;
    std::int64_t port;
    std::string data;
    std::string target;
    std::string error;  // exact, or the start of it where the system's words follow
    bool exact;
  } cases[] = {
      {"127.0.0.1", refused, "QUJD", "127.0.0.1:" + p,
       "dial tcp 127.0.0.1:" + p + ": connectex: ", false},
      {"", refused, "QUJD", ":" + p, "dial tcp :" + p + ": connectex: ", false},
      {"0.0.0.0", refused, "QUJD", "0.0.0.0:" + p,
       "dial tcp 0.0.0.0:" + p + ": connectex: ", false},
      {"::", refused, "QUJD", "[::]:" + p, "dial tcp [::]:" + p + ": connectex: ", false},
      {"", 0, "", ":0", "dial tcp :0: connectex: ", false},
      {"127.0.0.1", 65536, "QUJD", "127.0.0.1:65536", "dial tcp: address 65536: invalid port",
       true},
      {"127.0.0.1", -1, "QUJD", "127.0.0.1:-1", "dial tcp: address -1: invalid port", true},
      {"[::1]", 100, "QUJD", "[[::1]]:100",
       "dial tcp: address [[::1]]:100: missing port in address", true},
      // A line break from outside must not start a line of its own in the log.
      {"a\r\nb[", 9, "QUJD", "a\\x0d\\x0ab[:9",
       "dial tcp: address a\\x0d\\x0ab[:9: unexpected '[' in address", true},
  };
  for (auto& c : cases) {
    const auto d = print(c.address, c.port, c.data);
    EXPECT_EQ(d.outcome.kind, Kind::ConnectFailed) << c.target;
    if (c.exact) {
      EXPECT_EQ(d.outcome.text, c.error);
    } else {
      EXPECT_EQ(d.outcome.text.rfind(c.error, 0), 0u) << d.outcome.text;
      EXPECT_GT(d.outcome.text.size(), c.error.size()) << d.outcome.text;
    }
    EXPECT_EQ(d.lines,
              (std::vector{targetLine(c.target, c.data.empty() ? 0 : 3),
                           "[Tovarek] 连接打印机失败 " + c.target + ": " + d.outcome.text}));
  }
}

TEST_F(RawPrint, EmptyAndUnspecifiedAddressesPrintOnThisMachine) {
  const bool v6 = haveIPv6Loopback();
  struct Case {
    const char* address;
    const asio::ip::address& listen;
  } cases[] = {{"", kV4}, {"0.0.0.0", kV4}, {"::", kV4}, {"localhost", kV4}, {"::1", kV6}};
  for (const auto& c : cases) {
    if (c.listen.is_v6() && !v6) continue;
    Sink printer(io, c.listen);
    asio::co_spawn(io, printer.serve(1), asio::detached);
    const auto target = joinHostPort(c.address, std::int64_t{printer.port()});
    const auto d = print(c.address, printer.port(), "QUJD");
    EXPECT_EQ(d.lines, (std::vector{targetLine(target, 3), printedLine(target)}));
    EXPECT_EQ(printer.received, std::vector<std::string>{"ABC"}) << c.address;
  }
}

TEST_F(RawPrint, APrinterThatNeverAnswersFailsAfterTheConnectLimit) {
  SilentListener printer(io, kV4);
  const std::string target = "127.0.0.1:" + std::to_string(printer.port());
  const auto d = print("127.0.0.1", printer.port(), "QUJD");
  EXPECT_EQ(d.lines,
            (std::vector{targetLine(target, 3), "[Tovarek] 连接打印机失败 " + target +
                                                    ": dial tcp " + target + ": i/o timeout"}));
}

TEST_F(RawPrint, DeliveriesAtTheSameTimeUseConnectionsOfTheirOwn) {
  using namespace asio::experimental::awaitable_operators;
  Sink one(io), two(io);
  asio::co_spawn(io, one.serve(2), asio::detached);
  asio::co_spawn(io, two.serve(1), asio::detached);
  std::string a = encodeBase64("first"), b = encodeBase64("second"), c = encodeBase64("third");
  testing::internal::CaptureStderr();
  runToEnd(io, [&]() -> asio::awaitable<void> {
    co_await (rawPrint("127.0.0.1", one.port(), a) && rawPrint("127.0.0.1", one.port(), b) &&
              rawPrint("127.0.0.1", two.port(), c));
  });
  auto lines = messages(testing::internal::GetCapturedStderr());
  std::sort(one.received.begin(), one.received.end());
  EXPECT_EQ(one.received, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(two.received, std::vector<std::string>{"third"});
  const std::string t1 = "127.0.0.1:" + std::to_string(one.port());
  const std::string t2 = "127.0.0.1:" + std::to_string(two.port());
  std::vector<std::string> want{targetLine(t1, 5), targetLine(t1, 6), targetLine(t2, 5),
                                printedLine(t1),   printedLine(t1),   printedLine(t2)};
  std::sort(lines.begin(), lines.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
}

// Printers that take the connection and then misbehave during the write.
class RawPrintWrite : public RawPrint {
 protected:
  // Bytes enough to outlast every buffer between the two ends.
  std::string payload = encodeBase64(randomBytes(16 << 20));

  // A printer whose receive buffer is small, so that the writer feels it soon.
  tcp::acceptor printerListener() {
    tcp::acceptor a(io);
    a.open(tcp::v4());
    a.set_option(asio::socket_base::receive_buffer_size(4096));
    a.bind({kV4, 0});
    a.listen();
    return a;
  }

  std::regex writeFailure(std::uint16_t port, const std::string& cause) {
    return std::regex("write tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:" + std::to_string(port) +
                      ": " + cause);
  }
};

TEST_F(RawPrintWrite, APrinterThatResetsMidWriteEndsTheJob) {
  auto listener = printerListener();
  const auto port = listener.local_endpoint().port();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, peer] = co_await listener.async_accept(kAwait);
        std::vector<char> buf(64 * 1024);
        co_await asio::async_read(peer, asio::buffer(buf), kAwait);
        peer.set_option(asio::socket_base::linger(true, 0));  // close with a reset
        peer.close();
      },
      asio::detached);
  const auto d = print("127.0.0.1", port, payload);
  EXPECT_EQ(d.outcome.kind, Kind::WriteFailed);
  EXPECT_TRUE(std::regex_match(d.outcome.text, writeFailure(port, "wsasend: .+")))
      << d.outcome.text;
  const std::string target = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(d.lines, (std::vector{targetLine(target, 16 << 20),
                                  "[Tovarek] 发送数据失败: " + d.outcome.text}));
}

TEST_F(RawPrintWrite, APrinterThatStopsReadingIsGivenUpAfterTheStallLimit) {
  auto listener = printerListener();
  const auto port = listener.local_endpoint().port();
  tcp::socket peer(io);  // takes the connection, never reads
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await listener.async_accept(peer, kAwait); },
      asio::detached);
  const auto d = print("127.0.0.1", port, payload, quick(300ms));
  EXPECT_EQ(d.outcome.kind, Kind::WriteFailed);
  EXPECT_TRUE(std::regex_match(d.outcome.text, writeFailure(port, "i/o timeout")))
      << d.outcome.text;
  EXPECT_EQ(d.lines.size(), 2u);
  EXPECT_EQ(d.lines.back(), "[Tovarek] 发送数据失败: " + d.outcome.text);
}

// A caller that gives up on a delivery gets its outcome with the job's end logged, never an
// exception; a step not yet begun is not begun.
TEST_F(RawPrint, ACallerThatHasGivenUpConnectsNowhere) {
  auto listener = listenOn(io, kV4);
  const auto port = listener.local_endpoint().port();
  // Large enough to be decoded on the worker, so the caller gives up while the decode runs.
  std::string data = encodeBase64(randomBytes(3 << 20));
  asio::cancellation_signal stop;
  std::exception_ptr thrown;
  PrintOutcome outcome;
  testing::internal::CaptureStderr();
  asio::co_spawn(
      io, rawPrint("127.0.0.1", port, data),
      asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, PrintOutcome o) {
        thrown = e;
        outcome = std::move(o);
      }));
  stop.emit(asio::cancellation_type::terminal);
  io.run_for(60s);
  const auto lines = messages(testing::internal::GetCapturedStderr());
  EXPECT_FALSE(thrown);
  EXPECT_EQ(outcome.kind, Kind::ConnectFailed);
  EXPECT_EQ(outcome.text, "dial tcp: operation was canceled");
  const std::string target = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(lines,
            (std::vector{targetLine(target, 3 << 20), "[Tovarek] 连接打印机失败 " + target +
                                                          ": dial tcp: operation was canceled"}));
  listener.non_blocking(true);
  boost::system::error_code ec;
  listener.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block) << "a connection was made";
}

// Takes a delivery's outcome, and lets a cancellation through the moment it is emitted (a handler
// bound with bind_cancellation_slot has it posted to the event loop instead, behind whatever is
// already queued there).
struct OutcomeWithStop {
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
  void operator()(std::exception_ptr e, PrintOutcome o) {
    *thrown = e;
    *outcome = std::move(o);
  }
  asio::cancellation_slot slot;
  std::exception_ptr* thrown;
  PrintOutcome* outcome;
};

// The caller gives up after the worker has handed the decode back but before the delivery has
// taken it, while the worker is already busy with another job. Nothing the delivery leaves with
// the worker for that cancellation may be gone by the time the worker gets to it. (The log is not
// captured here, so that a sanitizer's report shows.)
TEST_F(RawPrint, ACallerThatGivesUpAsItsDecodeIsHandedBackConnectsNowhere) {
  auto listener = listenOn(io, kV4);
  const auto port = listener.local_endpoint().port();
  std::string data = encodeBase64(randomBytes(3 << 20));
  std::string probe((1 << 20) + 4, '-');
  std::string busy = encodeBase64(randomBytes(24 << 20));
  busy.back() = '-';

  // Deliveries on a loop of their own, to reach the worker without running the first one's loop.
  asio::io_context others;
  int othersDone = 0;
  PrintOutcome probed, busyOutcome;
  const auto deliverOnOthers = [&](std::string& text, PrintOutcome& outcome) {
    asio::co_spawn(others, rawPrint("127.0.0.1", port, text),
                   [&](std::exception_ptr, PrintOutcome o) {
                     outcome = std::move(o);
                     ++othersDone;
                   });
    others.run_one();  // it starts and waits for the worker
  };

  asio::cancellation_signal stop;
  std::exception_ptr thrown;
  PrintOutcome outcome;
  asio::co_spawn(io, rawPrint("127.0.0.1", port, data),
                 OutcomeWithStop{stop.slot(), &thrown, &outcome});
  io.run_one();  // one step only: it starts and waits for its decode on the worker

  // The worker takes jobs in turn: once this one's outcome is back, so is the first one's.
  deliverOnOthers(probe, probed);
  while (othersDone < 1 && others.run_one() > 0) continue;
  others.restart();
  // Keeps the worker busy long past the moment the first delivery takes its decode back.
  deliverOnOthers(busy, busyOutcome);

  stop.emit(asio::cancellation_type::terminal);
  io.run_for(60s);
  others.run_for(60s);
  EXPECT_EQ(probed.kind, Kind::BadData) << probed.text;
  EXPECT_EQ(busyOutcome.kind, Kind::BadData) << busyOutcome.text;
  EXPECT_FALSE(thrown);
  EXPECT_EQ(outcome.kind, Kind::ConnectFailed);
  EXPECT_EQ(outcome.text, "dial tcp: operation was canceled");
  listener.non_blocking(true);
  boost::system::error_code ec;
  listener.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block) << "a connection was made";
}

TEST_F(RawPrintWrite, ACallerThatGivesUpMidWriteGetsTheJobsEndLogged) {
  auto listener = printerListener();
  const auto port = listener.local_endpoint().port();
  asio::cancellation_signal stop;
  tcp::socket peer(io);  // takes the connection, never reads
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await listener.async_accept(peer, kAwait);
        asio::steady_timer writing(io, 100ms);
        co_await writing.async_wait(kAwait);
        stop.emit(asio::cancellation_type::terminal);
      },
      asio::detached);
  std::exception_ptr thrown;
  PrintOutcome outcome;
  testing::internal::CaptureStderr();
  asio::co_spawn(
      io, rawPrint("127.0.0.1", port, payload),
      asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, PrintOutcome o) {
        thrown = e;
        outcome = std::move(o);
      }));
  io.run_for(60s);
  const auto lines = messages(testing::internal::GetCapturedStderr());
  EXPECT_FALSE(thrown);
  EXPECT_EQ(outcome.kind, Kind::WriteFailed);
  EXPECT_TRUE(std::regex_match(outcome.text, writeFailure(port, "wsasend: .+"))) << outcome.text;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[Tovarek] 发送数据失败: " + outcome.text);
}

TEST_F(RawPrintWrite, ASlowPrinterIsNotAStalledOne) {
  // Taking bytes in small helpings with pauses, the whole job lasts longer than the limit; each
  // helping counts as progress.
  auto listener = printerListener();
  const auto port = listener.local_endpoint().port();
  std::size_t taken = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, peer] = co_await listener.async_accept(kAwait);
        std::vector<char> buf(512 * 1024);
        asio::steady_timer pause(io);
        for (;;) {
          auto [rec, n] = co_await asio::async_read(peer, asio::buffer(buf), kAwait);
          taken += n;
          if (rec) break;
          pause.expires_after(100ms);
          co_await pause.async_wait(kAwait);
        }
      },
      asio::detached);
  const auto d = print("127.0.0.1", port, payload, quick(2s));
  EXPECT_TRUE(d.outcome.printed()) << d.outcome.text;
  EXPECT_EQ(taken, std::size_t{16 << 20});
}

// Printers that talk on the print port, and how a delivery ends with each: every byte must reach
// the printer before the job counts as printed, and a printer that keeps its side open must not
// hold the delivery for long.
struct TalkingPrinter {
  std::string greeting;                   // sent as soon as the connection is taken
  std::size_t helping = 64 * 1024;        // read per call
  Clock::duration pause{};                // between reads: a printer slower than the network
  std::optional<std::size_t> resetAfter;  // resets the connection once it has read this much
  std::string answer;                     // sent when the job has ended (the agent's half-close)
  bool closes = true;                     // then closes its side; or keeps it open
  Clock::duration chatter{};              // if set, sends a status line this often, for ever
  Clock::duration halfway{};  // if set, stops this long at half the job, then speaks; gives up
                              // the job if the connection is gone by then
  bool resetsAtEnd = false;   // after the answer, resets the connection instead of closing it
  std::size_t flood = 0;      // sends this much back from the connect on, until the job's end

  struct Seen {
    std::string received;
    bool sawEnd = false;
    std::shared_ptr<tcp::socket> keptOpen;
    // What the flood got out, kept beyond the test's own state.
    std::shared_ptr<std::size_t> flooded = std::make_shared<std::size_t>(0);
    std::shared_ptr<bool> jobEnded = std::make_shared<bool>(false);
    // Whether the system took the answer: not once our close has reset the connection.
    std::optional<bool> answerTaken;
  };

  asio::awaitable<void> serve(tcp::acceptor& listener, Seen& seen, std::size_t size = 0) const {
    auto [aec, accepted] = co_await listener.async_accept(kAwait);
    if (aec) co_return;
    const auto connection = std::make_shared<tcp::socket>(std::move(accepted));
    tcp::socket& peer = *connection;
    if (chatter != Clock::duration{}) {
      asio::co_spawn(peer.get_executor(), chatterOn(connection, chatter), asio::detached);
    }
    if (flood > 0) {
      asio::co_spawn(peer.get_executor(), floodOn(connection, flood, seen.flooded, seen.jobEnded),
                     asio::detached);
    }
    if (!greeting.empty()) co_await asio::async_write(peer, asio::buffer(greeting), kAwait);
    std::vector<char> buf(helping);
    asio::steady_timer wait(peer.get_executor());
    bool spokeHalfway = false;
    for (;;) {
      std::size_t want = buf.size();
      if (resetAfter) want = std::min(want, *resetAfter - seen.received.size());
      if (resetAfter && want == 0) {
        peer.set_option(asio::socket_base::linger(true, 0));
        peer.close();
        co_return;
      }
      auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf.data(), want), kAwait);
      seen.received.append(buf.data(), n);
      if (ec) {
        seen.sawEnd = ec == asio::error::eof;
        *seen.jobEnded = true;
        break;
      }
      if (pause != Clock::duration{}) {
        wait.expires_after(pause);
        co_await wait.async_wait(kAwait);
      }
      if (halfway != Clock::duration{} && !spokeHalfway && seen.received.size() >= size / 2) {
        spokeHalfway = true;
        wait.expires_after(halfway);
        co_await wait.async_wait(kAwait);
        // Twice, a moment apart: the second write fails once the first has met a closed
        // connection, and such a printer, like many, then gives up the job.
        co_await asio::async_write(peer, asio::buffer(greeting), kAwait);
        wait.expires_after(20ms);
        co_await wait.async_wait(kAwait);
        auto [wec, wn] = co_await asio::async_write(peer, asio::buffer(greeting), kAwait);
        if (wec) co_return;
      }
    }
    if (!answer.empty()) {
      auto [wec, wn] = co_await asio::async_write(peer, asio::buffer(answer), kAwait);
      seen.answerTaken = !wec;
    }
    if (resetsAtEnd) {
      peer.set_option(asio::socket_base::linger(true, 0));
      peer.close();
    }
    if (!closes) seen.keptOpen = connection;
  }

  static asio::awaitable<void> floodOn(std::shared_ptr<tcp::socket> connection, std::size_t most,
                                       std::shared_ptr<std::size_t> flooded,
                                       std::shared_ptr<bool> jobEnded) {
    const std::string block(64 * 1024, 'x');
    while (*flooded < most && !*jobEnded) {
      const auto n = std::min(block.size(), most - *flooded);
      auto [ec, sent] = co_await connection->async_write_some(asio::buffer(block, n), kAwait);
      *flooded += sent;
      if (ec) co_return;
    }
  }

  // Until the agent has closed the connection and a write fails, or for a few seconds where the
  // system does not tell (Wine).
  static asio::awaitable<void> chatterOn(std::shared_ptr<tcp::socket> connection,
                                         Clock::duration every) {
    tcp::socket& peer = *connection;
    asio::steady_timer wait(peer.get_executor());
    const std::string line = "@PJL USTATUS DEVICE CODE=10001 ONLINE=TRUE\r\n";
    for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
      wait.expires_after(every);
      co_await wait.async_wait(kAwait);
      auto [ec, n] = co_await asio::async_write(peer, asio::buffer(line), kAwait);
      if (ec) co_return;
    }
  }
};

class RawPrintEnd : public RawPrintWrite {
 protected:
  // Whether this system tells what a peer has acknowledged; Wine does not.
  bool systemTellsAcknowledgements() {
    auto listener = listenOn(io, kV4);
    tcp::socket probe(io);
    probe.connect(listener.local_endpoint());
    return platform::sendQueue(probe, 0).has_value();
  }

  // A printer that has acknowledged everything still cannot end the delivery by keeping quiet:
  // only its close can, which it makes once it has seen the job end.
  static raw_print_detail::Limits onlyTheCloseEnds() {
    return {kStalledWriteLimit, {.quiet = 1h, .talk = 1h, .overall = 1h}, {}};
  }
};

TEST_F(RawPrintEnd, EveryByteReachesAPrinterThatTalksBack) {
  const std::string status = "@PJL INFO STATUS\r\nCODE=10001\r\n";  // 31 bytes
  TalkingPrinter slowTalker, answersThenCloses, answersAtLength, keepsItsSideOpen, keepsTalking,
      speaksAgain;
  slowTalker.greeting = status;
  slowTalker.pause = 1ms;
  answersThenCloses.answer = "@PJL USTATUS JOB\r\nEND\r\nNAME=\"job\"\r\n";
  answersAtLength.greeting = status;
  answersAtLength.answer = randomBytes(4 << 20, 3);
  keepsItsSideOpen.greeting = keepsItsSideOpen.answer = status;
  keepsItsSideOpen.closes = false;
  keepsTalking.closes = false;
  keepsTalking.chatter = 5ms;
  // Quiet for longer than a silent printer is given once its system has acknowledged the whole
  // job, with half of it still unread: a close then would meet its next word and reset.
  speaksAgain.greeting = status;
  speaksAgain.helping = 4096;
  speaksAgain.halfway = 150ms;
  const struct {
    const char* name;
    const TalkingPrinter& printer;
    std::size_t size;
    raw_print_detail::Limits limits;
  } cases[] = {
      {"talks on connect, reads slowly", slowTalker, 8 << 20, onlyTheCloseEnds()},
      {"answers the job's end, then closes", answersThenCloses, 1 << 20, onlyTheCloseEnds()},
      {"answers at length, then closes", answersAtLength, 1 << 20, onlyTheCloseEnds()},
      {"empty job, answers, then closes", answersThenCloses, 0, onlyTheCloseEnds()},
      {"keeps its side open", keepsItsSideOpen, 1 << 20, quick()},
      {"empty job, keeps its side open", keepsItsSideOpen, 0, quick()},
      {"keeps talking and its side open", keepsTalking, 1 << 20, quick()},
      {"talks, goes quiet half way, speaks again", speaksAgain, 64 << 10, quick()},
  };
  for (const auto& c : cases) {
    const std::string job = randomBytes(c.size);
    auto listener = listenOn(io, kV4);
    TalkingPrinter::Seen seen;
    asio::co_spawn(io, c.printer.serve(listener, seen, c.size), asio::detached);
    const auto port = listener.local_endpoint().port();
    const auto d = print("127.0.0.1", port, encodeBase64(job), c.limits, 20s);
    const std::string target = "127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(d.outcome.printed()) << c.name << ": " << d.outcome.text;
    EXPECT_EQ(d.lines, (std::vector{targetLine(target, c.size), printedLine(target)})) << c.name;
    EXPECT_EQ(seen.received.size(), c.size) << c.name;
    EXPECT_TRUE(seen.received == job) << c.name;
    EXPECT_TRUE(seen.sawEnd) << c.name;
  }
}

TEST_F(RawPrintEnd, APrinterThatResetsBeforeTakingEveryByteFailsTheJob) {
  // Mostly the job's tail still fits in the buffers between the two ends when the reset comes,
  // so the write itself succeeds; the reset then arrives while the delivery waits at the end.
  const struct {
    std::size_t size;
    std::size_t resetAfter;
    std::string greeting;
    bool writeFails;  // the reset comes while the write is still going
  } cases[] = {
      {64 << 10, 32 << 10, "", false},
      {8 << 20, 4 << 20, "", true},
      {64 << 10, 32 << 10, "@PJL INFO STATUS\r\nCODE=10001\r\n", false},
      {1024, 1, "", false},
  };
  // Wine at times reports a reset that comes while a read is pending as an orderly end of the
  // peer's side; Windows and Linux do not.
  const bool resetsShowFaithfully = systemTellsAcknowledgements();
  for (const auto& c : cases) {
    if (!c.writeFails && !resetsShowFaithfully) continue;
    auto listener = listenOn(io, kV4);
    TalkingPrinter::Seen seen;
    TalkingPrinter printer;
    printer.greeting = c.greeting;
    printer.resetAfter = c.resetAfter;
    asio::co_spawn(io, printer.serve(listener, seen), asio::detached);
    const auto port = listener.local_endpoint().port();
    const auto d =
        print("127.0.0.1", port, encodeBase64(randomBytes(c.size)), onlyTheCloseEnds(), 20s);
    const std::string target = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(d.outcome.kind, Kind::WriteFailed) << c.size;
    EXPECT_TRUE(std::regex_match(d.outcome.text, writeFailure(port, "wsasend: .+")))
        << d.outcome.text;
    EXPECT_EQ(d.outcome.text.find("acknowledged"), std::string::npos) << d.outcome.text;
    EXPECT_EQ(d.lines, (std::vector{targetLine(target, c.size),
                                    "[Tovarek] 发送数据失败: " + d.outcome.text}));
  }
}

// A caller that gives up while the delivery waits for the printer's end gets a failed job, with
// its end logged, and no exception, whether or not the printer is talking at that moment.
TEST_F(RawPrintEnd, ACallerThatGivesUpAtTheEndGetsTheJobsEndLogged) {
  for (const auto chatter : {Clock::duration{}, Clock::duration{1ms}}) {
    auto listener = listenOn(io, kV4);
    const auto port = listener.local_endpoint().port();
    TalkingPrinter printer;
    printer.closes = false;
    printer.chatter = chatter;
    TalkingPrinter::Seen seen;
    asio::co_spawn(io, printer.serve(listener, seen), asio::detached);
    asio::cancellation_signal stop;
    asio::steady_timer later(io, 200ms);
    later.async_wait(
        [&](boost::system::error_code) { stop.emit(asio::cancellation_type::terminal); });
    std::string data = encodeBase64("ABC");
    std::exception_ptr thrown;
    PrintOutcome outcome;
    testing::internal::CaptureStderr();
    asio::co_spawn(
        io, raw_print_detail::rawPrint("127.0.0.1", port, data, onlyTheCloseEnds()),
        asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, PrintOutcome o) {
          thrown = e;
          outcome = std::move(o);
        }));
    io.run_for(20s);
    io.restart();
    const auto lines = messages(testing::internal::GetCapturedStderr());
    EXPECT_FALSE(thrown);
    EXPECT_EQ(outcome.kind, Kind::WriteFailed);
    EXPECT_TRUE(std::regex_match(outcome.text, writeFailure(port, "wsasend: .+"))) << outcome.text;
    EXPECT_EQ(lines, (std::vector{targetLine("127.0.0.1:" + std::to_string(port), 3),
                                  "[Tovarek] 发送数据失败: " + outcome.text}));
    EXPECT_EQ(seen.received, "ABC");
  }
}

TEST_F(RawPrintEnd, APrinterThatNeverTakesTheTailFailsAtTheEndLimit) {
  // The job fits in the system's buffers, so the write returns at once; the printer never reads
  // and never closes, so its acknowledgement never comes.
  if (!systemTellsAcknowledgements()) {
    GTEST_SKIP() << "this system cannot tell what the peer has acknowledged";
  }
  auto small = printerListener();
  tcp::socket peer(io);  // takes the connection, never reads
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await small.async_accept(peer, kAwait); },
      asio::detached);
  const auto port = small.local_endpoint().port();
  const auto d = print("127.0.0.1", port, encodeBase64(randomBytes(64 << 10)),
                       {1h, {.quiet = 50ms, .talk = 50ms, .overall = 300ms}, {}}, 20s);
  const std::string target = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(d.outcome.kind, Kind::WriteFailed);
  EXPECT_TRUE(std::regex_match(d.outcome.text, writeFailure(port, "i/o timeout")))
      << d.outcome.text;
  EXPECT_EQ(d.lines, (std::vector{targetLine(target, 64 << 10),
                                  "[Tovarek] 发送数据失败: " + d.outcome.text}));
}

// The bound at the end is on a lack of progress, not on the whole wait: a printer that keeps
// taking the tail, however slowly, gets every byte however long that takes in all.
TEST_F(RawPrintEnd, APrinterThatKeepsTakingTheTailIsWaitedForPastTheBound) {
  if (!systemTellsAcknowledgements()) {
    GTEST_SKIP() << "this system cannot tell what the peer has acknowledged";
  }
  auto small = printerListener();
  TalkingPrinter printer;
  printer.helping = 4096;
  printer.pause = 50ms;  // some 40 helpings: well past the bound in all, never near it at once
  TalkingPrinter::Seen seen;
  asio::co_spawn(io, printer.serve(small, seen), asio::detached);
  const auto port = small.local_endpoint().port();
  const std::string job = randomBytes(32 << 10);
  const auto d = print("127.0.0.1", port, encodeBase64(job),
                       {1h, {.quiet = 50ms, .talk = 50ms, .overall = 300ms}, {}}, 20s);
  EXPECT_TRUE(d.outcome.printed()) << d.outcome.text;
  EXPECT_TRUE(seen.received == job);
  EXPECT_TRUE(seen.sawEnd);
}

// A printer that resets the connection once its system has acknowledged every byte (after it
// has read the job's end and answered it) fails the job, and the text tells that it had taken
// everything.
TEST_F(RawPrintEnd, AResetAfterEveryByteWasAcknowledgedSaysSo) {
  if (!systemTellsAcknowledgements()) {
    GTEST_SKIP() << "this system cannot tell what the peer has acknowledged";
  }
  auto listener = listenOn(io, kV4);
  TalkingPrinter printer;
  printer.answer = "@PJL USTATUS JOB\r\nEND\r\n";
  printer.resetsAtEnd = true;
  TalkingPrinter::Seen seen;
  asio::co_spawn(io, printer.serve(listener, seen), asio::detached);
  const auto port = listener.local_endpoint().port();
  const auto d =
      print("127.0.0.1", port, encodeBase64(randomBytes(64 << 10)), onlyTheCloseEnds(), 20s);
  EXPECT_EQ(d.outcome.kind, Kind::WriteFailed);
  EXPECT_TRUE(std::regex_match(
      d.outcome.text,
      writeFailure(port, "wsasend: .+ after the printer acknowledged all 65536 bytes")))
      << d.outcome.text;
  EXPECT_EQ(d.lines, (std::vector{targetLine("127.0.0.1:" + std::to_string(port), 64 << 10),
                                  "[Tovarek] 发送数据失败: " + d.outcome.text}));
  EXPECT_EQ(seen.received.size(), std::size_t{64 << 10});
}

// A printer that floods us while it reads a slow job is read at a bounded pace (its sending
// window closes), and what it sent meanwhile is read before the close, so the close does not
// reset a connection whose printer is still reading the job.
TEST_F(RawPrintEnd, APrinterThatFloodsIsReadAtABoundedPaceAndStillGetsEveryByte) {
  TalkingPrinter endless;  // floods until it has read the job's end, then closes
  endless.flood = std::numeric_limits<std::size_t>::max();
  endless.helping = 4096;
  endless.pause = 2ms;
  // Where the system cannot tell what the printer has acknowledged (Wine), a printer that still
  // talks and reads when the talk limit has passed is closed on, flooding or not: what it had not
  // read by then is lost to the reset that its next words meet.
  const bool tells = systemTellsAcknowledgements();
  TalkingPrinter burst;  // floods a while, still reads the job when it is all acknowledged
  burst.flood = 4 << 20;
  burst.helping = 16 << 10;
  burst.pause = 100ms;
  burst.closes = false;
  burst.answer = "@PJL USTATUS JOB\r\nEND\r\n";
  const struct {
    const char* name;
    const TalkingPrinter& printer;
    std::size_t size;
    raw_print_detail::BackChannelLimits backChannel;
    bool readsPastTheTalkLimit;
  } cases[] = {
      {"floods throughout", endless, 1 << 20, {}, true},
      {"floods, then reads on with its side open",
       burst,
       256 << 10,
       {.free = 64 << 10, .perSecond = 64 << 10},
       false},
  };
  for (const auto& c : cases) {
    auto listener = listenOn(io, kV4);
    TalkingPrinter::Seen seen;
    asio::co_spawn(io, c.printer.serve(listener, seen), asio::detached);
    const auto port = listener.local_endpoint().port();
    const std::string job = randomBytes(c.size);
    auto limits = quick();
    limits.backChannel = c.backChannel;
    const auto d = print("127.0.0.1", port, encodeBase64(job), limits, 20s);
    EXPECT_TRUE(d.outcome.printed()) << c.name << ": " << d.outcome.text;
    // Unbounded, a flood on loopback gets hundreds of megabytes out in this time.
    EXPECT_LT(*seen.flooded, std::size_t{32} << 20) << c.name;
    // The rest of the job is read, and answered, after our close.
    const bool answers = !c.printer.answer.empty();
    for (int i = 0; i < 100 && !(answers ? seen.answerTaken.has_value() : *seen.jobEnded); ++i) {
      io.run_for(50ms);
    }
    io.restart();
    if (c.readsPastTheTalkLimit && !tells) continue;
    EXPECT_TRUE(seen.received == job) << c.name << ": " << seen.received.size();
    EXPECT_TRUE(seen.sawEnd) << c.name;
    if (answers) {
      EXPECT_EQ(seen.answerTaken, true) << c.name << ": our close reset the connection";
    }
  }
}

TEST_F(RawPrint, EveryConnectionIsClosedOnEveryWayOut) {
#ifdef _WIN32
  GTEST_SKIP() << "counts /proc/self/fd";
#else
  const auto openDescriptors = [] {
    const std::filesystem::directory_iterator dir("/proc/self/fd");
    return std::distance(std::filesystem::begin(dir), std::filesystem::end(dir));
  };
  constexpr int kRounds = 100;
  Sink printer(io);
  const auto refused = refusedPort(io);
  const auto oneOfEach = [&] {
    asio::co_spawn(io, printer.serve(1), asio::detached);
    print("127.0.0.1", printer.port(), "QUJD");
    print("127.0.0.1", refused, "QUJD");
    print("127.0.0.1", printer.port(), "QQ");
    print("127.0.0.1", 65536, "QUJD");
  };
  oneOfEach();
  const auto before = openDescriptors();
  for (int i = 0; i < kRounds; ++i) oneOfEach();
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_EQ(printer.received.size(), std::size_t{kRounds + 1});
#endif
}

TEST(PrinterSocketOptions, NoDelayAndKeepAliveEvery15sGivenUpAfter9) {
  asio::io_context io;
  auto listener = listenOn(io, kV4);
  tcp::socket s(io);
  s.connect(listener.local_endpoint());
  platform::setNoDelayAndKeepAlive(s);
  asio::ip::tcp::no_delay noDelay;
  asio::socket_base::keep_alive keepAlive;
  s.get_option(noDelay);
  s.get_option(keepAlive);
  EXPECT_TRUE(noDelay.value());
  EXPECT_TRUE(keepAlive.value());
#ifdef _WIN32
  // Windows 10 1709 and later report these; older systems got the timing another way.
  constexpr int kIdle = 3, kInterval = 17, kCount = 16;
#else
  constexpr int kIdle = TCP_KEEPIDLE, kInterval = TCP_KEEPINTVL, kCount = TCP_KEEPCNT;
#endif
  platform::IntSocketOption<IPPROTO_TCP, kIdle> idle;
  platform::IntSocketOption<IPPROTO_TCP, kInterval> interval;
  platform::IntSocketOption<IPPROTO_TCP, kCount> count;
  boost::system::error_code ec;
  s.get_option(idle, ec);
#ifdef _WIN32
  if (ec) return;  // e.g. under Wine, which takes the older way
#endif
  ASSERT_FALSE(ec) << ec.message();
  s.get_option(interval);
  s.get_option(count);
  EXPECT_EQ(idle.value, 15);
  EXPECT_EQ(interval.value, 15);
  EXPECT_EQ(count.value, 9);
}

}  // namespace
}  // namespace tovarek::delivery
