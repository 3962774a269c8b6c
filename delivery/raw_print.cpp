#include "delivery/raw_print.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/base64.hpp"
#include "base/control_escape.hpp"
#include "base/log.hpp"
#include "base/net_error.hpp"
#include "base/result.hpp"
#include "delivery/end_wait.hpp"
#include "delivery/raw_print_detail.hpp"
#include "net/await.hpp"
#include "net/dial.hpp"
#include "net/tcp_stream.hpp"
#include "platform/socket_options.hpp"

namespace tovarek::delivery {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

using net::kAwait;

// What one system call is offered. A Windows send completes only once the system has taken all
// of it, so this is also how finely progress shows there: small enough that even a very slow
// printer shows some well within the stalled-write limit, large enough that the calls cost
// little next to the copying.
constexpr std::size_t kWriteChunk = 64 * 1024;

// Null when no thread could be started; the decode then runs where it is.
asio::thread_pool* decodeWorker() {
  // Never destroyed: ending the process must not wait for a decode in progress.
  static asio::thread_pool* const pool = []() -> asio::thread_pool* {
    try {
      return new asio::thread_pool(1);
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return pool;
}

asio::awaitable<Base64Decoded> decodeHere(std::span<char> text) {
  co_return decodeBase64InPlace(text);
}

// The decoded size, or the decoder's error text.
asio::awaitable<Result<std::size_t>> decode(std::span<char> text) {
  Base64Decoded decoded;
  asio::thread_pool* const worker =
      text.size() > raw_print_detail::kInlineDecodeLimit ? decodeWorker() : nullptr;
  if (!worker) {
    decoded = decodeBase64InPlace(text);
  } else {
    // A decode cannot stop halfway, so a caller that gives up meanwhile is heeded by the steps
    // after it and not passed on to the worker. Passing it on is also unsafe with Boost 1.81:
    // co_spawn queues the cancellation on the worker with a pointer to a handler in this
    // coroutine's cancellation slot, which is freed as soon as we take the decode back, whether or
    // not the worker has got to the queued cancellation yet.
    auto notCancellable = asio::bind_cancellation_slot(asio::cancellation_slot(), kAwait);
    auto job = decodeHere(text);
    auto [thrown, onWorker] = co_await asio::co_spawn(*worker, std::move(job), notCancellable);
    if (thrown) co_return Failure{"the decoder could not run"};
    decoded = onWorker;
  }
  if (!decoded.ok()) co_return Failure{decoded.errorText()};
  co_return decoded.size;
}

asio::awaitable<boost::system::error_code> sendAll(net::Connection& printer,
                                                   std::span<const char> bytes,
                                                   Clock::time_point& lastProgress) {
  while (!bytes.empty()) {
    const auto chunk = asio::buffer(bytes.data(), std::min(bytes.size(), kWriteChunk));
    auto [ec, n] = co_await printer.writeSome(chunk);
    if (ec) co_return ec;
    bytes = bytes.subspan(n);
    lastProgress = Clock::now();
  }
  co_return boost::system::error_code{};
}

// Ends with true once `limit` has passed with no byte taken, or with false when cancelled.
asio::awaitable<bool> watchForStall(const Clock::time_point& lastProgress, Clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_at(lastProgress + limit);
    auto [ec] = co_await timer.async_wait(kAwait);
    if (ec) co_return false;
    if (Clock::now() >= lastProgress + limit) co_return true;
  }
}

// All of `payload` in one write operation. A printer may pause for long (paper out) and the
// write waits; only one that has taken nothing for `stallLimit` is given up.
asio::awaitable<Status> writePayload(net::Connection& printer, std::span<const char> payload,
                                     Clock::duration stallLimit, const NetError& where) {
  if (payload.empty()) co_return Done{};
  NetError error = where;
  auto lastProgress = Clock::now();
  auto first =
      co_await (sendAll(printer, payload, lastProgress) || watchForStall(lastProgress, stallLimit));
  if (first.index() == 1) {
    // Not stalled: the caller gave up on the delivery.
    error.cause =
        std::get<1>(first)
            ? std::string(kTimeoutCause)
            : sysCause(SysCall::send, boost::system::error_code(asio::error::operation_aborted));
  } else if (const auto ec = std::get<0>(first)) {
    error.cause = sysCause(SysCall::send, ec);
  } else {
    co_return Done{};
  }
  co_return Failure{error.text()};
}

// The printer's side as the reader beside the write sees it, and the reader's own state.
struct Hearing {
  PrinterSide side;
  std::uint64_t discarded = 0;
  // When the reader began to hold back, past the bytes read freely.
  std::optional<Clock::time_point> heldBackFrom;
  // The job is all acknowledged and the end-wait needs the printer's close: what it sent before
  // is read at once, so that its close is seen when it comes, not seconds later, and no unread
  // input is left to turn our own close into a reset.
  bool freely = false;
  bool stop = false;  // the delivery is over: read no more
};

// How long the reader holds back before its next read, past the bytes that it reads freely.
Clock::duration holdBack(Hearing& hearing, const raw_print_detail::BackChannelLimits& limits,
                         Clock::time_point now) {
  if (hearing.freely || hearing.discarded <= limits.free || limits.perSecond == 0) return {};
  if (!hearing.heldBackFrom) hearing.heldBackFrom = now;
  const std::chrono::duration<double> owed(double(hearing.discarded - limits.free) /
                                           double(limits.perSecond));
  const auto due = *hearing.heldBackFrom + std::chrono::duration_cast<Clock::duration>(owed);
  return due > now ? due - now : Clock::duration{};
}

// Reads and throws away whatever the printer sends, from the connect until the delivery ends:
// input left unread when the connection is closed makes the system reset it, and a reset throws
// away what is still queued of the job. `wake` is the end-wait's timer, woken when this side
// ends; `pause` is the reader's own, which the delivery's end cancels.
asio::awaitable<void> hearPrinter(net::Connection& printer, Hearing& hearing,
                                  const raw_print_detail::BackChannelLimits& limits,
                                  asio::steady_timer& wake, asio::steady_timer& pause) {
  // Each side of a parallel wait runs as a coroutine of its own, which would throw on the
  // caller's cancellation; the delivery turns that into its outcome instead. This reader is
  // always ended by writeAndEnd, which the cancellation reaches too.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::array<char, 4096> discarded;
  while (!hearing.stop) {
    auto [ec, n] = co_await printer.readSome(asio::buffer(discarded));
    if (n > 0) {
      hearing.side.lastHeard = Clock::now();
      hearing.discarded += n;
    }
    if (ec == asio::error::eof) {
      hearing.side.ended = true;
    } else if (ec) {
      hearing.side.failed = ec;
    } else {
      const auto wait = holdBack(hearing, limits, Clock::now());
      if (wait > Clock::duration{} && !hearing.stop) {
        pause.expires_after(wait);
        co_await pause.async_wait(kAwait);
      }
      continue;
    }
    wake.cancel();
    co_return;
  }
}

// After the last byte: the sending side is shut down, which tells the printer that the job is
// complete, and the delivery waits until the printer has taken every byte (see EndWait).
asio::awaitable<Status> awaitPrinterEnd(net::Connection& printer, std::uint64_t written,
                                        Hearing& hearing, asio::steady_timer& wake,
                                        asio::steady_timer& pause,
                                        const raw_print_detail::EndLimits& limits,
                                        const NetError& where) {
  NetError error = where;
  const auto fail = [&](std::string cause) {
    error.cause = std::move(cause);
    return Failure{error.text()};
  };
  const auto shut = printer.shutdownSend();
  EndWait end(Clock::now(), written, limits);
  for (;;) {
    const auto queue = printer.sendQueue(written);
    const auto verdict = end.next({Clock::now(), queue, hearing.side, shut});
    if (verdict.kind == EndVerdict::Kind::Printed) co_return Done{};
    if (verdict.kind == EndVerdict::Kind::Failed) co_return fail(verdict.cause);
    if (end.acknowledged() && !hearing.freely) {
      // Bounded by the talk limit from here on.
      hearing.freely = true;
      pause.cancel();
    }
    wake.expires_at(verdict.until);
    co_await wake.async_wait(kAwait);
    if (net::cancelRequested(co_await asio::this_coro::cancellation_state)) {
      co_return fail(
          sysCause(SysCall::send, boost::system::error_code(asio::error::operation_aborted)));
    }
  }
}

// The write and the end-wait, with the printer heard throughout. `outcome` is the delivery's.
asio::awaitable<void> writeAndEnd(net::Connection& printer, std::span<const char> payload,
                                  const raw_print_detail::Limits& limits, Hearing& hearing,
                                  asio::steady_timer& wake, asio::steady_timer& pause,
                                  const NetError& error, Status& outcome) {
  co_await asio::this_coro::throw_if_cancelled(false);  // as in hearPrinter
  outcome = co_await writePayload(printer, payload, limits.stalledWrite, error);
  if (outcome) {
    outcome =
        co_await awaitPrinterEnd(printer, payload.size(), hearing, wake, pause, limits.end, error);
  }
  // The reader has nothing more to do for us. A read that has already completed is not
  // cancelled, so the reader also looks at the flag before it reads again.
  hearing.stop = true;
  printer.cancel();
  pause.cancel();
}

// `target` is the printer as the job names it, shown where the system can no longer tell the
// peer: a printer that resets the moment it has taken the connection may do so before we ask.
asio::awaitable<Status> deliverPayload(net::Connection& printer, std::string_view target,
                                       std::span<const char> payload,
                                       const raw_print_detail::Limits& limits) {
  // Named now: once the connection is reset the system may no longer tell the peer.
  NetError error{"write", "tcp", printer.localEndpoint(),
                 printer.remoteEndpoint().value_or(std::string(target)), ""};
  if (net::cancelRequested(co_await asio::this_coro::cancellation_state)) {
    error.cause =
        sysCause(SysCall::send, boost::system::error_code(asio::error::operation_aborted));
    co_return Failure{error.text()};
  }
  Hearing hearing;
  asio::steady_timer wake(co_await asio::this_coro::executor);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  Status outcome = Done{};
  co_await (writeAndEnd(printer, payload, limits, hearing, wake, pause, error, outcome) &&
            hearPrinter(printer, hearing, limits.backChannel, wake, pause));
  co_return outcome;
}

asio::awaitable<PrintOutcome> deliver(std::string_view address, std::int64_t port,
                                      std::span<char> data, const raw_print_detail::Limits& limits,
                                      const raw_print_detail::Connect& connect) {
  using Kind = PrintOutcome::Kind;
  const auto decoded = co_await decode(data);
  if (!decoded) {
    auto error = outsideText(decoded.error());
    logLine("[Tovarek] Base64 解码失败: " + error);
    co_return PrintOutcome{Kind::BadData, std::move(error)};
  }
  const std::span<const char> payload = data.first(decoded.value());
  const std::string target = joinHostPort(address, port);
  // The address comes from outside (the back-end, any program on this machine), and the
  // outcome's text goes back to a local client as its reply: both show it escaped and cut.
  const std::string shown = outsideText(target);
  logLine("[Tovarek] 打印到 " + shown + " (len=" + std::to_string(payload.size()) + ")");

  auto printer = co_await connect(target, Clock::now() + raw_print_detail::kConnectLimit);
  if (!printer) {
    auto error = outsideText(printer.error());
    logLine("[Tovarek] 连接打印机失败 " + shown + ": " + error);
    co_return PrintOutcome{Kind::ConnectFailed, std::move(error), payload.size()};
  }
  net::Connection& connection = **printer;

  const auto delivered = co_await deliverPayload(connection, shown, payload, limits);
  if (!delivered) {
    auto error = outsideText(delivered.error());
    logLine("[Tovarek] 发送数据失败: " + error);
    connection.close();
    co_return PrintOutcome{Kind::WriteFailed, std::move(error), payload.size()};
  }
  logLine("[Tovarek] 打印成功: " + shown);
  connection.close();
  co_return PrintOutcome{Kind::Printed, {}, payload.size()};
}

}  // namespace

namespace raw_print_detail {

boost::asio::awaitable<Result<std::unique_ptr<net::Connection>>> dialPrinter(
    const std::string& target, std::chrono::steady_clock::time_point deadline) {
  auto socket = co_await net::dialTcp(target, deadline);
  if (!socket) co_return socket.failure();
  platform::setNoDelayAndKeepAlive(*socket);
  co_return std::make_unique<net::TcpStream>(std::move(*socket));
}

boost::asio::awaitable<PrintOutcome> rawPrint(std::string_view address, std::int64_t port,
                                              std::span<char> data, Limits limits,
                                              Connect connect) {
  // A caller that cancels the delivery gets its outcome, with the job's end logged, rather than
  // an exception: the step under way fails, and so does any later one. The caller's own setting
  // comes back afterwards.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto outcome = co_await deliver(address, port, data, limits, connect);
  co_await asio::this_coro::throw_if_cancelled(throwing);
  co_return outcome;
}

}  // namespace raw_print_detail

boost::asio::awaitable<PrintOutcome> rawPrint(std::string_view address, std::int64_t port,
                                              std::span<char> data) {
  return raw_print_detail::rawPrint(address, port, data, raw_print_detail::Limits{});
}

}  // namespace tovarek::delivery
