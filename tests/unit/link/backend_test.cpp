#include "link/backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "job/hand_off.hpp"
#include "link/ws/handshake.hpp"
#include "net/await.hpp"
#include "tests/unit/link/memory_backend.hpp"
#include "tests/unit/log_capture.hpp"

namespace tovarek::link {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using net::kAwait;

// Pings every 100 ms; the back-end is given up after 250 ms without a frame.
constexpr LinkTimings kTimings{.heartbeatPeriod = 100ms};
constexpr auto kLimit = 250ms;

const std::string kConnected = "[Tovarek] 已连接到后端";
const std::string kSilence =
    "[Tovarek] 读取消息失败: websocket: no frame from the back-end for 250ms";

using testing_log::LogCapture;

using testing_link::kPing;
using testing_link::serverFrame;

// A back-end on loopback for one connection: completes the opening, sends `first` (whole frames)
// behind its answer, then reads the agent's frames until the agent drops the connection.
struct Backend {
  struct Script {
    std::string first;
    bool answerPings = false;
    // After this many pings, once `mayClose` agrees, the back-end closes with 1000.
    int closeAfterPings = 0;
    std::function<bool()> mayClose = [] { return true; };
  };

  explicit Backend(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {}

  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/agent";
  }

  asio::awaitable<void> serve(Script script) {
    auto [ec, s] = co_await acceptor.async_accept(kAwait);
    if (ec) co_return;
    std::string request;
    auto [e1, n1] =
        co_await asio::async_read_until(s, asio::dynamic_buffer(request), "\r\n\r\n", kAwait);
    if (e1) co_return;
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
        ws::acceptKey(headerValue(request, "Sec-WebSocket-Key")) + "\r\n\r\n" + script.first;
    auto [e4, n4] = co_await asio::async_write(s, asio::buffer(answer), kAwait);
    if (e4) co_return;
    int pings = 0;
    bool closeSent = false;
    for (;;) {
      // The agent's frames are all short control frames: two bytes, the mask, the payload.
      std::uint8_t head[2];
      auto [e2, n2] = co_await asio::async_read(s, asio::buffer(head), kAwait);
      if (e2) break;
      std::string rest(4 + (head[1] & 0x7F), '\0');
      auto [e3, n3] = co_await asio::async_read(s, asio::buffer(rest), kAwait);
      if (e3) break;
      opcodes.push_back(head[0] & 0x0F);
      if ((head[0] & 0x0F) != kPing) continue;
      ++pings;
      std::string reply;
      if (script.answerPings) reply += serverFrame(0xA, "");
      if (!closeSent && pings >= script.closeAfterPings && script.closeAfterPings > 0 &&
          script.mayClose()) {
        reply += serverFrame(0x8, "\x03\xE8");
        closeSent = true;
      }
      auto [e5, n5] = co_await asio::async_write(s, asio::buffer(reply), kAwait);
      if (e5) break;
    }
    dropped = true;
  }

  static std::string headerValue(const std::string& request, std::string_view name) {
    const auto at = request.find(std::string(name) + ": ");
    if (at == std::string::npos) return "";
    const auto from = at + name.size() + 2;
    return request.substr(from, request.find("\r\n", from) - from);
  }

  int pingsSeen() const { return int(std::count(opcodes.begin(), opcodes.end(), kPing)); }

  tcp::acceptor acceptor;
  std::vector<int> opcodes;  // of every frame the agent sent, in order
  bool dropped = false;      // the agent ended the connection
};

struct Outcome {
  std::vector<std::string> lines;
  Clock::duration lasted{};
};

class BackendRun : public ::testing::Test {
 protected:
  // One call of runBackendConnection, with the lines it logged. Every peer must end with it.
  Outcome runOnce() {
    LinkSettings settings;
    settings.backend = parseURL(backend.url());
    settings.bearerToken = "token";
    settings.timings = kTimings;
    settings.onMessage = [](ws::ByteBuffer message) -> asio::awaitable<void> {
      co_await job::deliverBackendMessage(message.bytes());
    };
    Outcome out;
    bool done = false;
    std::exception_ptr thrown;
    LogCapture log;
    const auto start = Clock::now();
    asio::co_spawn(io, runBackendConnection(settings), [&](std::exception_ptr e) {
      thrown = e;
      done = true;
      out.lasted = Clock::now() - start;
    });
    io.run_for(30s);
    out.lines = log.messages();
    if (thrown) std::rethrow_exception(thrown);
    EXPECT_TRUE(done) << "run did not return";
    EXPECT_TRUE(io.stopped()) << "a peer or the reader is still waiting";
    return out;
  }

  asio::io_context io;
  Backend backend{io};
};

TEST_F(BackendRun, ABackEndThatGoesSilentIsLeftAfterTheLimit) {
  asio::co_spawn(io, backend.serve({}), asio::detached);
  const Outcome out = runOnce();
  EXPECT_EQ(out.lines, (std::vector{kConnected, kSilence}));
  EXPECT_GE(out.lasted, kLimit);
  // The agent kept pinging meanwhile, then dropped the connection without a closing handshake.
  EXPECT_GE(backend.pingsSeen(), 1);
  EXPECT_EQ(backend.pingsSeen(), int(backend.opcodes.size()));
  EXPECT_TRUE(backend.dropped);
}

TEST_F(BackendRun, ABackEndThatAnswersPingsStaysThroughManyLimits) {
  Backend::Script answering;
  answering.answerPings = true;
  answering.closeAfterPings = 8;
  asio::co_spawn(io, backend.serve(answering), asio::detached);
  const Outcome out = runOnce();
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           kConnected, "[Tovarek] 读取消息失败: websocket: close 1000 (normal)"}));
  EXPECT_GE(out.lasted, 3 * kLimit);
  EXPECT_GE(backend.pingsSeen(), 8);
}

// A job to a printer that takes its time: the reader spends several limits delivering while the
// back-end's pongs wait in the socket, and it is not given up for that.
TEST_F(BackendRun, ALongDeliveryIsNoSilence) {
  constexpr auto kPrinterPause = 4 * kLimit;
  // Larger than what the system buffers towards a printer that reads nothing, so the write must
  // wait for the printer: its receive buffer is kept small, and the send side grows to a few MiB.
  std::string data(12 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + 7);

  tcp::acceptor printerPort(io);
  printerPort.open(tcp::v4());
  printerPort.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  printerPort.bind({asio::ip::make_address("127.0.0.1"), 0});
  printerPort.listen();
  std::string printed;
  bool printerDone = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, s] = co_await printerPort.async_accept(kAwait);
        if (ec) co_return;
        asio::steady_timer pause(io, kPrinterPause);
        co_await pause.async_wait(kAwait);
        co_await asio::async_read(s, asio::dynamic_buffer(printed), kAwait);  // to the end
        printerDone = true;
      },
      asio::detached);

  const std::string port = std::to_string(printerPort.local_endpoint().port());
  const std::string job = R"({"printer_ip":"127.0.0.1","printer_port":)" + port +
                          R"(,"data_base64":")" + encodeBase64(data) + R"("})";
  Backend::Script sending;
  sending.first = serverFrame(0x1, job);
  sending.answerPings = true;
  sending.closeAfterPings = 2;
  sending.mayClose = [&] { return printerDone; };
  asio::co_spawn(io, backend.serve(std::move(sending)), asio::detached);
  const Outcome out = runOnce();
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           kConnected,
                           "[Tovarek] 打印到 127.0.0.1:" + port + " (len=12582912)",
                           "[Tovarek] 打印成功: 127.0.0.1:" + port,
                           "[Tovarek] 读取消息失败: websocket: close 1000 (normal)",
                       }));
  EXPECT_TRUE(printed == data);
  EXPECT_GE(out.lasted, kPrinterPause);
}

}  // namespace
}  // namespace tovarek::link
