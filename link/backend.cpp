#include "link/backend.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>
#include <utility>

#include "base/control_escape.hpp"
#include "base/log.hpp"
#include "link/stop_signal.hpp"
#include "net/thrown.hpp"

namespace tovarek::link {

namespace {

// Pings until the stop signal or a failed ping, whose text it returns (empty for the signal).
// Ticks fall every period from the opening; one that falls due while a ping is still being
// written is dropped, not queued.
boost::asio::awaitable<std::string> heartbeat(ws::Connection& connection, StopSignal& stop,
                                              std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + period;
  for (;;) {
    if (co_await stop.waitUntil(next)) co_return std::string();
    Status sent = co_await connection.ping();
    if (!sent) {
      std::string failure = outsideText(sent.error());
      logLine("[Tovarek] 发送心跳失败: " + failure);
      co_return failure;
    }
    const auto now = Clock::now();
    while (next <= now) next += period;
  }
}

// The heartbeat, then the end of the connection for everyone: its other tasks stop at once.
boost::asio::awaitable<void> heartbeatThenStop(ws::Connection& connection, StopSignal& stop,
                                               std::chrono::milliseconds period, Outbox& outbox) {
  std::string failure;
  try {
    failure = co_await heartbeat(connection, stop, period);
  } catch (...) {
    net::logEscapedException();
  }
  stop.raise(std::move(failure));
  connection.close();
  outbox.wake();
}

// Sends what waits in the outbox, oldest first, until the connection ends. A message leaves the
// outbox only once written whole; one the connection could not carry goes first on the next.
// A failed write ends the connection, as a failed ping does.
boost::asio::awaitable<void> sendWaiting(ws::Connection& connection, StopSignal& stop,
                                         Outbox& outbox) {
  std::string failure;
  try {
    while (!stop.raised()) {
      auto next = outbox.next();
      if (!next) {
        co_await outbox.wait();
        continue;
      }
      Status sent = co_await connection.sendText(next->second);
      if (!sent) {
        if (!stop.raised()) {
          failure = outsideText(sent.error());
          logLine("[Tovarek] 发送任务结果失败: " + failure);
        }
        break;
      }
      outbox.sent(next->first);
    }
  } catch (...) {
    net::logEscapedException();
  }
  stop.raise(std::move(failure));
  connection.close();
}

boost::asio::awaitable<Result<std::shared_ptr<ws::Connection>>> openConnection(
    const LinkSettings& settings, ws::Headers headers) {
  const URL& url = settings.backend.value();
  const auto limit = settings.timings.openingLimit;
  if (settings.open) co_return co_await settings.open(url, std::move(headers), limit);
  co_return co_await connectBackend(url, std::move(headers), limit);
}

// The text of what escaped, for the link's state; nothing when even that cannot be had.
std::string escapedFailure(const std::exception_ptr& e) noexcept {
  try {
    return net::exceptionText(e);
  } catch (...) {
    return {};
  }
}

void tellEnded(const LinkSettings& settings, std::string failure) {
  if (settings.onEnded) settings.onEnded(std::move(failure));
}

}  // namespace

boost::asio::awaitable<void> runBackendConnection(const LinkSettings& settings) {
  if (!settings.backend) {
    std::string failure = outsideText(settings.backend.error());
    logLine("[Tovarek] URL 格式错误: " + failure);
    tellEnded(settings, std::move(failure));
    co_return;
  }
  // Named, not a temporary inside the co_await: g++ 12 mishandles such temporaries.
  ws::Headers headers{{std::string("Authorization"), "Bearer " + settings.bearerToken}};
  auto connected = co_await openConnection(settings, std::move(headers));
  if (!connected) {
    std::string failure = outsideText(connected.error());
    logLine("[Tovarek] 连接失败: " + failure);
    tellEnded(settings, std::move(failure));
    co_return;
  }
  std::shared_ptr<ws::Connection> connection = std::move(connected.value());
  logLine("[Tovarek] 已连接到后端");
  if (settings.onConnected) settings.onConnected();
  // Only the reader notices the silence: it is the one waiting for the back-end, and the time
  // it spends handing a job over is no wait (the pings queue up in the socket meanwhile).
  connection->setSilenceLimit(settings.timings.silenceLimit());
  connection->setControlReplyLimit(settings.timings.controlReplyLimit);

  std::string failure;
  try {
    auto executor = co_await boost::asio::this_coro::executor;
    auto stop = std::make_shared<StopSignal>(executor);
    boost::asio::co_spawn(executor, readLoop(connection, stop, settings.onMessage),
                          boost::asio::detached);

    if (settings.outbox) {
      using namespace boost::asio::experimental::awaitable_operators;
      co_await (heartbeatThenStop(*connection, *stop, settings.timings.heartbeatPeriod,
                                  *settings.outbox) &&
                sendWaiting(*connection, *stop, *settings.outbox));
    } else {
      failure = co_await heartbeat(*connection, *stop, settings.timings.heartbeatPeriod);
    }
    if (failure.empty()) failure = stop->reason();
  } catch (...) {
    // The reader, if it runs, sees the close below and ends too: no reader outlives its
    // connection's heartbeat.
    net::logEscapedException();
    failure = escapedFailure(std::current_exception());
  }
  connection->close();
  tellEnded(settings, std::move(failure));
}

boost::asio::awaitable<void> readLoop(std::shared_ptr<ws::Connection> connection,
                                      std::shared_ptr<StopSignal> stop, MessageHandler onMessage) {
  std::string failure;
  try {
    for (;;) {
      Result<ws::Message> message = co_await connection->readMessage();
      if (!message) {
        failure = outsideText(message.error());
        logLine("[Tovarek] 读取消息失败: " + failure);
        break;
      }
      co_await onMessage(std::move(message->bytes));
    }
  } catch (...) {
    // A job that could not be had in memory, or anything else that escaped: this connection is
    // given up like a dropped one, and the supervision loop opens the next.
    net::logEscapedException();
    failure = escapedFailure(std::current_exception());
  }
  connection->close();
  stop->raise(std::move(failure));
}

}  // namespace tovarek::link
