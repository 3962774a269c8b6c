#include "job/dispatcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <map>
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

// Hands the messages over one after another, as the reader does; counts those taken.
asio::awaitable<void> readerOf(Dispatcher dispatcher, std::vector<std::string> messages,
                               std::size_t& taken) {
  for (const std::string& m : messages) {
    co_await dispatcher.accept(bufferOf(m));
    ++taken;
  }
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

}  // namespace
}  // namespace tovarek::job
