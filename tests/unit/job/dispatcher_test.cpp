#include "job/dispatcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/await.hpp"
#include "tests/unit/log_capture.hpp"

namespace tovarek::job {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing_log::LogCapture;

platform::ReservedBuffer bufferOf(const std::string& text) {
  platform::ReservedBuffer buffer;
  EXPECT_TRUE(buffer.prepare(text.size()));
  std::memcpy(buffer.spare().data(), text.data(), text.size());
  buffer.commit(text.size());
  return buffer;
}

// A back-end message for `printer` (its address, port 9100) whose data decodes to `data`.
std::string message(const std::string& printer, const std::string& base64Data,
                    std::int64_t port = 9100) {
  return R"({"printer_ip":")" + printer + R"(","printer_port":)" + std::to_string(port) +
         R"(,"data_base64":")" + base64Data + R"("})";
}

// The same with a job_id, written as JSON (quotes included).
std::string messageWithId(const std::string& printer, const std::string& base64Data,
                          const std::string& jobIdJson) {
  std::string m = message(printer, base64Data);
  m.pop_back();
  return m + R"(,"job_id":)" + jobIdJson + "}";
}

// In a reader's script: wait here until every job handed over so far has ended.
const std::string kSettle = "(settle)";

// Hands the messages over one after another, as the reader does; counts those taken.
asio::awaitable<void> readerOf(Dispatcher dispatcher, std::vector<std::string> messages,
                               std::size_t& taken) {
  for (const std::string& m : messages) {
    if (m == kSettle) {
      asio::steady_timer tick(co_await asio::this_coro::executor);
      while (dispatcher.book().deliveries() > 0 || dispatcher.book().waitingJobs() > 0) {
        tick.expires_after(1ms);
        co_await tick.async_wait(net::kAwait);
      }
    } else {
      co_await dispatcher.accept(bufferOf(m));
    }
    ++taken;
  }
}

// Each job's end as one comparable line: id, outcome, printer, bytes, and whether it was a
// duplicate.
std::string show(const JobEnd& end) {
  return "[" + end.jobId + "] " + (end.ok ? "ok" : "failed: " + end.error) + " " + end.printer +
         " " + std::to_string(end.bytes) + (end.duplicate ? " duplicate" : "");
}

// Deliveries that record what they were given and last until the test lets them end: one
// printer at a time may be held ("stuck") until released.
struct FakePrinters {
  explicit FakePrinters(asio::io_context& io)
      : io(io), release(io, asio::steady_timer::time_point::max()) {}

  DeliverFunction deliver() {
    return [this](std::string_view address, std::int64_t,
                  std::span<char> data) -> asio::awaitable<PrintOutcome> {
      const std::string printer(address);
      const std::string job(data.begin(), data.end());
      events.push_back("start " + printer + " " + job);
      ++underWay[printer];
      maxUnderWay[printer] = std::max(maxUnderWay[printer], underWay[printer]);
      ++atOnce;
      maxAtOnce = std::max(maxAtOnce, atOnce);
      if (printer == stuck) {
        while (stuck == printer) co_await release.async_wait(net::kAwait);
      } else {
        asio::steady_timer work(io, 1ms);
        co_await work.async_wait(net::kAwait);
      }
      --underWay[printer];
      --atOnce;
      events.push_back("end " + printer + " " + job);
      done[printer].push_back(job);
      if (auto failing = failures.find(printer); failing != failures.end()) {
        co_return PrintOutcome{PrintOutcome::Kind::WriteFailed, failing->second, job.size()};
      }
      co_return PrintOutcome{PrintOutcome::Kind::Printed, {}, job.size()};
    };
  }

  // A queue's deliveries count under "queue NAME"; the document names are kept.
  QueueDeliverFunction deliverToQueue() {
    return [this](std::string_view queue, std::string_view document,
                  std::span<char> data) -> asio::awaitable<PrintOutcome> {
      documents.emplace_back(document);
      co_return co_await deliver()("queue " + std::string(queue), 0, data);
    };
  }

  void recover() {
    stuck.clear();
    release.cancel();
  }

  asio::io_context& io;
  asio::steady_timer release;
  std::string stuck;
  // Printers whose jobs fail, with the failure's text.
  std::map<std::string, std::string> failures;
  std::vector<std::string> events;
  std::vector<std::string> documents;
  std::map<std::string, std::vector<std::string>> done;
  std::map<std::string, int> underWay, maxUnderWay;
  int atOnce = 0, maxAtOnce = 0;
};

// Jobs for three printers, interleaved: each printer's jobs one at a time and in order, the
// printers side by side.
TEST(Dispatcher, KeepsEachPrintersOrderAndServesPrintersSideBySide) {
  asio::io_context io;
  FakePrinters printers(io);
  Dispatcher dispatcher(io.get_executor(), {}, printers.deliver());
  const std::vector<std::string> messages = {
      message("a", "YTE="), message("b", "YjE="), message("a", "YTI="), message("c", "YzE="),
      message("b", "YjI="), message("a", "YTM="), message("c", "YzI="), message("a", "YTQ=")};
  std::size_t taken = 0;
  asio::co_spawn(io, readerOf(dispatcher, messages, taken), asio::detached);
  io.run_for(10s);
  EXPECT_EQ(taken, messages.size());
  using Jobs = std::vector<std::string>;
  EXPECT_EQ(printers.done["a"], (Jobs{"YTE=", "YTI=", "YTM=", "YTQ="}));
  EXPECT_EQ(printers.done["b"], (Jobs{"YjE=", "YjI="}));
  EXPECT_EQ(printers.done["c"], (Jobs{"YzE=", "YzI="}));
  for (const auto& [printer, most] : printers.maxUnderWay) EXPECT_EQ(most, 1) << printer;
  EXPECT_EQ(printers.maxAtOnce, 3);
  EXPECT_EQ(dispatcher.book().lanes(), 0u);
}

// A system queue is a lane of its own, also beside an address of the same text: while the queue
// holds its job, the address's jobs go on, and the queue's follow in order once it takes them.
// A job that names a queue and an address both, or an empty name, is logged when it arrives.
TEST(Dispatcher, AQueueIsALaneOfItsOwn) {
  asio::io_context io;
  FakePrinters printers(io);
  printers.stuck = "queue a";
  Dispatcher dispatcher(io.get_executor(), {}, printers.deliver(), printers.deliverToQueue());
  LogCapture log;
  const auto queued = [](const std::string& data) {
    return R"({"printer_name":"a","data_base64":")" + data + R"("})";
  };
  const std::vector<std::string> messages = {
      queued("cTE="),
      message("a", "YTE=", 0),
      queued("cTI="),
      R"({"printer_name":"a","printer_ip":"a","data_base64":"eA=="})",
      R"({"printer_name":"","data_base64":"eA=="})",
      message("a", "YTI=", 0)};
  std::size_t taken = 0;
  asio::co_spawn(io, readerOf(dispatcher, messages, taken), asio::detached);
  io.run_for(1s);
  using Jobs = std::vector<std::string>;
  EXPECT_EQ(taken, messages.size());
  EXPECT_EQ(printers.done["a"], (Jobs{"YTE=", "YTI="}));
  EXPECT_EQ(printers.underWay["queue a"], 1);
  EXPECT_EQ(dispatcher.book().waitingJobs(), 1u);
  EXPECT_EQ(log.messages(),
            (Jobs{"[Tovarek] 消息解析失败: printer_name and printer_ip/printer_port both given: a "
                  "job names a queue or an address, not both",
                  "[Tovarek] 消息解析失败: printer_name is empty"}));
  printers.recover();
  io.restart();
  io.run_for(1s);
  EXPECT_EQ(printers.done["queue a"], (Jobs{"cTE=", "cTI="}));
  EXPECT_EQ(printers.documents, (Jobs{"Tovarek print job", "Tovarek print job"}));
  EXPECT_EQ(dispatcher.book().lanes(), 0u);
}

// A message that does not read is logged when it arrives, between the jobs around it.
TEST(Dispatcher, LogsAMessageThatDoesNotReadAtOnce) {
  asio::io_context io;
  FakePrinters printers(io);
  printers.stuck = "a";
  Dispatcher dispatcher(io.get_executor(), {}, printers.deliver());
  LogCapture log;
  std::size_t taken = 0;
  asio::co_spawn(
      io, readerOf(dispatcher, {message("a", "YTE="), "print please", message("a", "YTI=")}, taken),
      asio::detached);
  io.poll();
  EXPECT_EQ(taken, 3u);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{
                "[Tovarek] 消息解析失败: invalid character 'p' looking for beginning of value"});
  EXPECT_EQ(dispatcher.book().waitingJobs(), 1u);
}

// At the bound on waiting jobs the reader is held; once the printer reads again, every job is
// delivered, in order.
TEST(Dispatcher, HoldsTheReaderAtTheBoundUntilThereIsRoom) {
  const std::string job = message("a", "QUFBQQ==");  // every job the same size
  const struct {
    const char* name;
    LaneBounds bounds;
    std::size_t taken;  // before the printer recovers: one under way and those that wait
  } cases[] = {
      {"by jobs", {.waitingBytes = 1 << 20, .waitingJobs = 3}, 4},
      {"by bytes", {.waitingBytes = 2 * job.size() + job.size() / 2, .waitingJobs = 1000}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakePrinters printers(io);
    printers.stuck = "a";
    Dispatcher dispatcher(io.get_executor(), c.bounds, printers.deliver());
    std::vector<std::string> messages;
    std::vector<std::string> want;
    for (int i = 0; i < 8; ++i) {
      // Each job's data names its place.
      const std::string data = "QUFB" + std::string(1, char('a' + i)) + "A==";
      messages.push_back(message("a", data));
      want.push_back(data);
    }
    // Another printer's job behind the held ones waits with them: the reader is held.
    messages.push_back(message("b", "Yg=="));
    std::size_t taken = 0;
    asio::co_spawn(io, readerOf(dispatcher, messages, taken), asio::detached);
    io.poll();
    EXPECT_EQ(taken, c.taken);
    EXPECT_LE(dispatcher.book().waitingJobs(), c.bounds.waitingJobs);
    EXPECT_LE(dispatcher.book().waitingBytes(), c.bounds.waitingBytes);
    EXPECT_TRUE(printers.done["b"].empty());

    printers.recover();
    io.restart();
    io.run_for(10s);
    EXPECT_EQ(taken, messages.size());
    EXPECT_EQ(printers.done["a"], want);
    EXPECT_EQ(printers.done["b"], std::vector<std::string>{"Yg=="});
  }
}

// The real delivery: a printer that takes the connection and never reads holds its own job, not
// the job for the printer beside it.
TEST(Dispatcher, AStuckPrinterHoldsUpOnlyItsOwnJobs) {
  asio::io_context io;
  // Larger than what the system buffers towards a printer that reads nothing.
  tcp::acceptor stuckPort(io);
  stuckPort.open(tcp::v4());
  stuckPort.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  stuckPort.bind({asio::ip::make_address("127.0.0.1"), 0});
  stuckPort.listen();
  tcp::socket stuckSide(io);
  bool stuckAccepted = false;
  stuckPort.async_accept(stuckSide, [&](boost::system::error_code ec) { stuckAccepted = !ec; });

  tcp::acceptor workingPort(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string printed;
  bool workingDone = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, s] = co_await workingPort.async_accept(net::kAwait);
        if (ec) co_return;
        co_await asio::async_read(s, asio::dynamic_buffer(printed), net::kAwait);
        workingDone = true;
      },
      asio::detached);

  const std::string big(16 << 20, 'A');  // decodes to 12 MiB
  LogCapture log;
  Dispatcher dispatcher(io.get_executor());
  std::size_t taken = 0;
  asio::co_spawn(
      io,
      readerOf(dispatcher,
               {message("127.0.0.1", big, stuckPort.local_endpoint().port()),
                message("127.0.0.1", "SGVsbG8sIHByaW50ZXIh", workingPort.local_endpoint().port())},
               taken),
      asio::detached);
  // Until the working printer's delivery has ended and the stuck one has its connection (the
  // large job is decoded on a thread of its own first, so it may come second).
  while (!(workingDone && stuckAccepted && dispatcher.book().deliveries() < 2) &&
         io.run_one_for(10s) > 0) {
  }
  EXPECT_TRUE(stuckAccepted);
  EXPECT_EQ(printed, "Hello, printer!");
  const std::string working = std::to_string(workingPort.local_endpoint().port());
  // Nothing ends the stuck printer's job.
  EXPECT_THAT(log.messages(),
              testing::UnorderedElementsAreArray(std::vector<std::string>{
                  "[Tovarek] 打印到 127.0.0.1:" +
                      std::to_string(stuckPort.local_endpoint().port()) + " (len=12582912)",
                  "[Tovarek] 打印到 127.0.0.1:" + working + " (len=15)",
                  "[Tovarek] 打印成功: 127.0.0.1:" + working}));
  EXPECT_EQ(dispatcher.book().deliveries(), 1u) << "the stuck printer's job is still under way";
}

// Results go to the listeners in the order the deliveries end, whatever the lanes; jobs without
// an id are told too (the status view counts them), with an empty id.
TEST(Dispatcher, TellsEachJobsEndInTheOrderDeliveriesEnd) {
  asio::io_context io;
  FakePrinters printers(io);
  printers.stuck = "a";
  printers.failures["c"] = "dial tcp c:9100: connect: connection refused";
  Dispatcher dispatcher(io.get_executor(), {}, printers.deliver());
  std::vector<std::string> ends, endsSeenByASecondListener;
  dispatcher.listen([&](const JobEnd& end) { ends.push_back(show(end)); });
  dispatcher.listen([&](const JobEnd& end) { endsSeenByASecondListener.push_back(show(end)); });
  std::size_t taken = 0;
  asio::co_spawn(
      io,
      readerOf(dispatcher,
               {messageWithId("a", "YTE=", R"("a1")"), messageWithId("b", "YjE=", R"("b1")"),
                message("c", "YzE="), messageWithId("b", "YjI=", R"("b2")")},
               taken),
      asio::detached);
  io.run_for(50ms);
  printers.recover();
  io.restart();
  io.run_for(10s);
  std::vector<std::string> endOrder;
  for (const std::string& e : printers.events) {
    if (e.starts_with("end ")) endOrder.push_back(e);
  }
  ASSERT_EQ(endOrder.size(), 4u);
  EXPECT_EQ(endOrder.back(), "end a YTE=");
  const std::map<std::string, std::string> told = {
      {"end a YTE=", "[a1] ok a:9100 4"},
      {"end b YjE=", "[b1] ok b:9100 4"},
      {"end b YjI=", "[b2] ok b:9100 4"},
      {"end c YzE=", "[] failed: dial tcp c:9100: connect: connection refused c:9100 4"}};
  std::vector<std::string> want;
  for (const std::string& e : endOrder) want.push_back(told.at(e));
  EXPECT_EQ(ends, want);
  EXPECT_EQ(endsSeenByASecondListener, want);
}

// A job whose id printed lately, or is under way, is not delivered again: it is logged once when
// it comes and told the first one's outcome, when that one ends. One whose first attempt failed
// is delivered again.
TEST(Dispatcher, DeliversAJobWithAnIdOnce) {
  const std::string skipped = "[Tovarek] 重复任务, 已跳过: x";
  const struct {
    const char* name;
    std::vector<std::string> messages;
    std::string failing;  // a printer whose jobs fail
    std::vector<std::string> delivered;
    std::vector<std::string> ends;
    std::vector<std::string> log;
  } cases[] = {
      {"printed, then sent again",
       {messageWithId("a", "YTE=", R"("x")"), kSettle, messageWithId("b", "YjE=", R"("x")")},
       "",
       {"a YTE="},
       {"[x] ok a:9100 4", "[x] ok a:9100 4 duplicate"},
       {skipped}},
      {"sent again twice while the first is under way",
       {messageWithId("a", "YTE=", R"("x")"), messageWithId("b", "YjE=", R"("x")"),
        messageWithId("a", "YTE=", R"("x")")},
       "",
       {"a YTE="},
       {"[x] ok a:9100 4", "[x] ok a:9100 4 duplicate", "[x] ok a:9100 4 duplicate"},
       {skipped, skipped}},
      {"sent again while the first is under way, which fails",
       {messageWithId("a", "YTE=", R"("x")"), messageWithId("b", "YjE=", R"("x")")},
       "a",
       {"a YTE="},
       {"[x] failed: reset a:9100 4", "[x] failed: reset a:9100 4 duplicate"},
       {skipped}},
      {"failed, then sent again: a retry",
       {messageWithId("a", "YTE=", R"("x")"), kSettle, messageWithId("b", "YjE=", R"("x")")},
       "a",
       {"a YTE=", "b YjE="},
       {"[x] failed: reset a:9100 4", "[x] ok b:9100 4"},
       {}},
      {"other ids, and jobs without one, are delivered",
       {messageWithId("a", "YTE=", R"("x")"), messageWithId("a", "YTI=", R"("X")"),
        message("a", "YTM="), message("a", "YTM="), messageWithId("a", "YTQ=", R"("")"),
        messageWithId("a", "YTQ=", "null")},
       "",
       {"a YTE=", "a YTI=", "a YTM=", "a YTM=", "a YTQ=", "a YTQ="},
       {"[x] ok a:9100 4", "[X] ok a:9100 4", "[] ok a:9100 4", "[] ok a:9100 4", "[] ok a:9100 4",
        "[] ok a:9100 4"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    FakePrinters printers(io);
    if (!c.failing.empty()) printers.failures[c.failing] = "reset";
    Dispatcher dispatcher(io.get_executor(), {}, printers.deliver());
    std::vector<std::string> ends;
    dispatcher.listen([&](const JobEnd& end) { ends.push_back(show(end)); });
    LogCapture log;
    std::size_t taken = 0;
    asio::co_spawn(io, readerOf(dispatcher, c.messages, taken), asio::detached);
    io.run_for(10s);
    std::vector<std::string> delivered;
    for (const std::string& e : printers.events) {
      if (e.starts_with("start ")) delivered.push_back(e.substr(6));
    }
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(ends, c.ends);
    EXPECT_EQ(log.messages(), c.log);
    EXPECT_EQ(dispatcher.ids().underWayCount(), 0u);
  }
}

// What the job_id may be: a string of up to 256 bytes as decoded, or nothing. Anything else
// makes the message one that does not read, and nothing is delivered.
TEST(Dispatcher, TakesAJobIdOfAStringUpTo256Bytes) {
  const std::string longest(256, 'i');
  const struct {
    std::string jobIdJson;
    std::string told;  // the id the end is told with; "-" for a message that does not read
    std::string log;
  } cases[] = {
      {"\"" + longest + "\"", longest, ""},
      {"\"" + longest + "i\"", "-",
       "[Tovarek] 消息解析失败: string of 257 bytes too long for field \"job_id\" (at most 256)"},
      // Counted as decoded: six bytes of escape are one byte of id.
      {"\"" + longest.substr(1) + R"(\u0041")", longest.substr(1) + "A", ""},
      {R"("a\nb\"c")", "a\nb\"c", ""},
      {"7", "-", "[Tovarek] 消息解析失败: cannot read number into field \"job_id\" of type string"},
      {R"(["a"])", "-",
       "[Tovarek] 消息解析失败: cannot read array into field \"job_id\" of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jobIdJson);
    asio::io_context io;
    FakePrinters printers(io);
    Dispatcher dispatcher(io.get_executor(), {}, printers.deliver());
    std::vector<std::string> told;
    dispatcher.listen([&](const JobEnd& end) { told.push_back(end.jobId); });
    LogCapture log;
    std::size_t taken = 0;
    asio::co_spawn(io, readerOf(dispatcher, {messageWithId("a", "YTE=", c.jobIdJson)}, taken),
                   asio::detached);
    io.run_for(10s);
    EXPECT_EQ(told, c.told == "-" ? std::vector<std::string>{} : std::vector{c.told});
    EXPECT_EQ(log.messages(), c.log.empty() ? std::vector<std::string>{} : std::vector{c.log});
    EXPECT_EQ(printers.done["a"].size(), c.told == "-" ? 0u : 1u);
  }
}

// A delivery that throws still ends its job: told as failed with the exception's text, to the
// jobs that waited on it too, and its id is free for a retry.
TEST(Dispatcher, ADeliveryThatThrowsStillEndsItsJob) {
  asio::io_context io;
  int calls = 0;
  Dispatcher dispatcher(
      io.get_executor(), {},
      [&](std::string_view, std::int64_t, std::span<char>) -> asio::awaitable<PrintOutcome> {
        if (++calls == 1) {
          asio::steady_timer work(io, 1ms);
          co_await work.async_wait(net::kAwait);
          throw std::runtime_error("boom");
        }
        co_return PrintOutcome{PrintOutcome::Kind::Printed, {}, 1};
      });
  std::vector<std::string> ends;
  dispatcher.listen([&](const JobEnd& end) { ends.push_back(show(end)); });
  LogCapture log;
  std::size_t taken = 0;
  asio::co_spawn(
      io,
      readerOf(dispatcher,
               {messageWithId("a", "YTE=", R"("x")"), messageWithId("a", "YTE=", R"("x")"), kSettle,
                messageWithId("a", "YTE=", R"("x")")},
               taken),
      asio::detached);
  io.run_for(10s);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(ends,
            (std::vector<std::string>{"[x] failed: boom a:9100 0",
                                      "[x] failed: boom a:9100 0 duplicate", "[x] ok a:9100 1"}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"[Tovarek] 重复任务, 已跳过: x",
                                                      "[Tovarek] 任务异常: boom"}));
}

}  // namespace
}  // namespace tovarek::job
