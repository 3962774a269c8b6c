#include "link/backend.hpp"

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/url.hpp"
#include "delivery/raw_print.hpp"
#include "link/stop_signal.hpp"
#include "link/ws/client.hpp"

namespace tovarek {

namespace {

// Pings until the stop signal or a failed ping. Ticks fall every period from the opening; one
// that falls due while a ping is still being written is dropped, not queued.
boost::asio::awaitable<void> heartbeat(ws::Connection& connection, StopSignal& stop,
                                       std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + period;
  for (;;) {
    if (co_await stop.waitUntil(next)) co_return;
    Status sent = co_await connection.ping();
    if (!sent) {
      logLine("[Tovarek] 发送心跳失败: " + sent.error());
      co_return;
    }
    const auto now = Clock::now();
    while (next <= now) next += period;
  }
}

}  // namespace

boost::asio::awaitable<void> run(const Config& config, LinkTimings timings) {
  // Named, not a temporary inside the co_await: g++ 12 mishandles such temporaries.
  const ws::Headers headers{{std::string("Authorization"), "Bearer " + config.JWTToken}};

  Result<URL> url = parseURL(config.BackendURL);
  if (!url) {
    logLine("[Tovarek] URL 格式错误: " + url.error());
    co_return;
  }

  const std::string target = url->string();
  auto connected = co_await ws::connect(target, headers);
  if (!connected) {
    logLine("[Tovarek] 连接失败: " + connected.error());
    co_return;
  }
  std::shared_ptr<ws::Connection> connection = std::move(connected.value());
  logLine("[Tovarek] 已连接到后端");
  // Only the reader notices the silence: it is the one waiting for the back-end, and the time
  // it spends delivering a job is no wait (the pongs queue up in the socket meanwhile).
  connection->setSilenceLimit(timings.silenceLimit());

  auto executor = co_await boost::asio::this_coro::executor;
  auto stop = std::make_shared<StopSignal>(executor);
  boost::asio::co_spawn(executor, readLoop(connection, stop), boost::asio::detached);

  co_await heartbeat(*connection, *stop, timings.heartbeatPeriod);

  stop->stop();
  connection->close();
}

boost::asio::awaitable<void> readLoop(std::shared_ptr<ws::Connection> connection,
                                      std::shared_ptr<StopSignal> stop) {
  for (;;) {
    Result<ws::Message> message = co_await connection->readMessage();
    if (!message) {
      logLine("[Tovarek] 读取消息失败: " + message.error());
      connection->close();
      stop->give();
      co_return;
    }
    co_await handlePrintJob(message->bytes.bytes());
  }
}

boost::asio::awaitable<void> handlePrintJob(std::span<char> message) {
  PrintJob job;
  Status read = json::decodeDocument(message, job, kPrintJobFields);
  if (!read) {
    logLine("[Tovarek] 消息解析失败: " + read.error());
    co_return;
  }
  // Nothing is checked here: empty texts and port 0 reach the delivery as they are, and the
  // outcome stays in the log.
  co_await rawPrint(job.PrinterIP.view(), job.PrinterPort, job.DataBase64.bytes());
}

}  // namespace tovarek
