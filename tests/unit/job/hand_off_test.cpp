/*
 * Feeds one back-end message at a time to deliverBackendMessage and compares the exact log lines
 * it leaves. deliverOnce runs the caller's io_context, so a coroutine spawned there beforehand,
 * such as the listening printer, advances during the same call. The good job is also checked by
 * the bytes that arrive over loopback.
 */
#include "job/hand_off.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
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

// The lines one back-end message leaves in the log.
std::vector<std::string> deliverOnce(asio::io_context& io, std::string message) {
  LogCapture log;
  bool done = false;
  // The span points into the by-value parameter, so the coroutine has to end before this function
  // returns. The handler also runs after a throw: done means ended, not delivered.
  asio::co_spawn(io, deliverBackendMessage(std::span<char>(message)),
                 [&](std::exception_ptr) { done = true; });
  // Returns as soon as no work is left; ten seconds is only the ceiling.
  io.run_for(10s);
  EXPECT_TRUE(done);
  return log.messages();
}

// Nothing reaches the delivery from a message that does not read as a PrintJob.
TEST(BackendMessage, OneThatDoesNotReadIsLoggedAndDropped) {
  const struct {
    std::string message;
    std::string line;
  } cases[] = {
      {"", "[Tovarek] 消息解析失败: unexpected end of JSON input"},
      {"print please",
       "[Tovarek] 消息解析失败: invalid character 'p' looking for beginning of value"},
      {R"({"printer_ip":"127.0.0.1","printer_port":"9100","data_base64":"QQ=="})",
       "[Tovarek] 消息解析失败: cannot read string into field \"printer_port\" of type int64"},
      {R"([{"printer_ip":"127.0.0.1"}])",
       "[Tovarek] 消息解析失败: cannot read array into PrintJob"},
  };
  for (const auto& c : cases) {
    // A context that ran out of work stays stopped until restarted, hence a new one per case.
    asio::io_context io;
    EXPECT_EQ(deliverOnce(io, c.message), std::vector{c.line}) << c.message;
  }
}

TEST(BackendMessage, AJobReachesThePrinterDecoded) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, read back below for the message.
  tcp::acceptor printer(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string printed;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, s] = co_await printer.async_accept(net::kAwait);
        if (ec) co_return;
        // Reads until the sender closes the connection.
        co_await asio::async_read(s, asio::dynamic_buffer(printed), net::kAwait);
      },
      asio::detached);
  const std::string port = std::to_string(printer.local_endpoint().port());
  // Twenty base64 characters without padding decode to the 15 bytes logged.
  EXPECT_EQ(deliverOnce(io, R"({"printer_ip":"127.0.0.1","printer_port":)" + port +
                                R"(,"data_base64":"SGVsbG8sIHByaW50ZXIh"})"),
            (std::vector<std::string>{"[Tovarek] 打印到 127.0.0.1:" + port + " (len=15)",
                                      "[Tovarek] 打印成功: 127.0.0.1:" + port}));
  EXPECT_EQ(printed, "Hello, printer!");
}

}  // namespace
}  // namespace tovarek::job
