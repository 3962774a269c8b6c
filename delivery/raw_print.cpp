#include "delivery/raw_print.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/net_error.hpp"
#include "base/result.hpp"
#include "delivery/raw_print_detail.hpp"
#include "net/await.hpp"
#include "net/dial.hpp"
#include "net/endpoint.hpp"
#include "platform/send_queue.hpp"
#include "platform/socket_options.hpp"

namespace tovarek::delivery {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

using net::kAwait;

// What one system call is offered. A Windows send completes only once the system has taken all
// of it, so this is also how finely progress shows there: small enough that even a very slow
// printer shows some well within the stalled-write limit, large enough that the calls cost
// little next to the copying.
constexpr std::size_t kWriteChunk = 64 * 1024;

// How often the end-wait asks whether the printer has acknowledged everything: at once, then
// less often. There is no event for it; on a local network the answer comes within
// milliseconds, while a printer that is slow to take the tail of a large job is asked a few
// times a second.
constexpr std::chrono::milliseconds kFirstAckPoll{1};
constexpr std::chrono::milliseconds kLastAckPoll{50};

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

asio::awaitable<boost::system::error_code> sendAll(tcp::socket& socket, std::span<const char> bytes,
                                                   Clock::time_point& lastProgress) {
  while (!bytes.empty()) {
    const auto chunk = asio::buffer(bytes.data(), std::min(bytes.size(), kWriteChunk));
    auto [ec, n] = co_await socket.async_write_some(chunk, kAwait);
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
asio::awaitable<Status> writePayload(tcp::socket& printer, std::span<const char> payload,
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
            : sysCause("wsasend", boost::system::error_code(asio::error::operation_aborted));
  } else if (const auto ec = std::get<0>(first)) {
    error.cause = sysCause("wsasend", ec);
  } else {
    co_return Done{};
  }
  co_return Failure{error.text()};
}

// What the printer has sent us, as the reader beside the write sees it.
struct PrinterSide {
  bool ended = false;                // it has closed its side
  boost::system::error_code failed;  // its side failed: a reset, mostly
  Clock::time_point lastHeard;
  bool stop = false;  // the delivery is over: read no more
};

// Reads and throws away whatever the printer sends, from the connect until the delivery ends:
// input left unread when the connection is closed makes the system reset it, and a reset throws
// away what is still queued of the job. `wake` is the end-wait's timer, woken when this side
// ends.
asio::awaitable<void> hearPrinter(tcp::socket& printer, PrinterSide& side,
                                  asio::steady_timer& wake) {
  // Each side of a parallel wait runs as a coroutine of its own, which would throw on the
  // caller's cancellation; the delivery turns that into its outcome instead. This reader is
  // always ended by writeAndEnd, which the cancellation reaches too.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::array<char, 4096> discarded;
  while (!side.stop) {
    auto [ec, n] = co_await printer.async_read_some(asio::buffer(discarded), kAwait);
    if (n > 0) side.lastHeard = Clock::now();
    if (ec == asio::error::eof) {
      side.ended = true;
    } else if (ec) {
      side.failed = ec;
    } else {
      continue;
    }
    wake.cancel();
    co_return;
  }
}

// After the last byte: the sending side is shut down, which tells the printer that the job is
// complete, and the delivery waits until the printer has taken every byte. Taken means: the
// printer has closed its side and acknowledged everything, or it has acknowledged everything
// and then been quiet for a while (for a printer that has never spoken on this connection) or
// for the talk limit (for one that has). A reset before that loses the job's tail (or makes the
// printer drop what it had not yet read), so it fails the job.
asio::awaitable<Status> awaitPrinterEnd(tcp::socket& printer, std::uint64_t written,
                                        const PrinterSide& side, asio::steady_timer& wake,
                                        const raw_print_detail::EndLimits& limits,
                                        const NetError& where) {
  NetError error = where;
  const auto fail = [&](std::string cause) {
    error.cause = std::move(cause);
    return Failure{error.text()};
  };
  boost::system::error_code shut;
  printer.shutdown(tcp::socket::shutdown_send, shut);
  const auto start = Clock::now();
  auto poll = kFirstAckPoll;
  std::optional<Clock::time_point> ackedAt;
  for (;;) {
    if (side.failed) co_return fail(sysCause("wsasend", side.failed));
    if (shut) co_return fail(sysCause("wsasend", shut));
    const auto queue = platform::sendQueue(printer, written);
    // Gone with bytes unacknowledged: reset after the printer's side had ended, which the reader
    // no longer sees. Gone with none is an ordinary end of both sides.
    if (queue && queue->closed && queue->unacknowledged > 0) {
      co_return fail(sysCause("wsasend", boost::system::error_code(asio::error::connection_reset)));
    }
    // Where the system cannot tell, the printer's silence has to stand for its acknowledgement.
    const bool acked = !queue || queue->unacknowledged == 0;
    const auto now = Clock::now();
    if (acked && !ackedAt) ackedAt = now;
    if (acked && side.ended) co_return Done{};
    auto next = start + limits.overall;
    if (acked) {
      // A printer that has spoken on this connection may speak again once it has read further,
      // and anything it sends after our close makes the system reset the connection, which
      // throws away what the printer has not yet read. Silence proves nothing for such a
      // printer: only its close does, or, failing that, the talk limit.
      const bool talks = side.lastHeard != Clock::time_point{};
      const auto quietEnd = std::max(start, side.lastHeard) + limits.quiet;
      const auto end = talks ? *ackedAt + limits.talk : std::min(quietEnd, *ackedAt + limits.talk);
      if (now >= end) co_return Done{};
      next = std::min(next, end);
    } else {
      if (now >= next) co_return fail(std::string(kTimeoutCause));
      next = std::min(next, now + poll);
      poll = std::min(poll * 2, kLastAckPoll);
    }
    wake.expires_at(next);
    co_await wake.async_wait(kAwait);
    if (net::cancelRequested(co_await asio::this_coro::cancellation_state)) {
      co_return fail(
          sysCause("wsasend", boost::system::error_code(asio::error::operation_aborted)));
    }
  }
}

// The write and the end-wait, with the printer heard throughout. `outcome` is the delivery's.
asio::awaitable<void> writeAndEnd(tcp::socket& printer, std::span<const char> payload,
                                  const raw_print_detail::Limits& limits, PrinterSide& side,
                                  asio::steady_timer& wake, const NetError& error,
                                  Status& outcome) {
  co_await asio::this_coro::throw_if_cancelled(false);  // as in hearPrinter
  outcome = co_await writePayload(printer, payload, limits.stalledWrite, error);
  if (outcome) {
    outcome = co_await awaitPrinterEnd(printer, payload.size(), side, wake, limits.end, error);
  }
  // The reader has nothing more to do for us. A read that has already completed is not
  // cancelled, so the reader also looks at the flag before it reads again.
  side.stop = true;
  boost::system::error_code ignored;
  printer.cancel(ignored);
}

// `target` is the printer as the job names it, shown where the system can no longer tell the
// peer: a printer that resets the moment it has taken the connection may do so before we ask.
asio::awaitable<Status> deliverPayload(tcp::socket& printer, std::string_view target,
                                       std::span<const char> payload,
                                       const raw_print_detail::Limits& limits) {
  // Named now: once the connection is reset the system may no longer tell the peer.
  boost::system::error_code ignored;
  NetError error{"write", "tcp", net::endpointText(printer.local_endpoint(ignored)),
                 net::remoteEndpointText(printer).value_or(std::string(target)), ""};
  if (net::cancelRequested(co_await asio::this_coro::cancellation_state)) {
    error.cause = sysCause("wsasend", boost::system::error_code(asio::error::operation_aborted));
    co_return Failure{error.text()};
  }
  PrinterSide side;
  asio::steady_timer wake(co_await asio::this_coro::executor);
  Status outcome = Done{};
  co_await (writeAndEnd(printer, payload, limits, side, wake, error, outcome) &&
            hearPrinter(printer, side, wake));
  co_return outcome;
}

// The address comes from outside (the back-end, any program on this machine) and stands in our
// log lines. A line break in it would let the sender write lines of its own into the log, so
// control bytes show as \xhh; an ordinary address is left exactly as it is.
std::string printable(std::string_view text) {
  const auto isControl = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
  if (std::none_of(text.begin(), text.end(), isControl)) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    if (!isControl(c)) {
      out += c;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

void closeQuietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<PrintOutcome> deliver(std::string_view address, std::int64_t port,
                                      std::span<char> data,
                                      const raw_print_detail::Limits& limits) {
  using Kind = PrintOutcome::Kind;
  const auto decoded = co_await decode(data);
  if (!decoded) {
    logLine("[Tovarek] Base64 解码失败: " + decoded.error());
    co_return PrintOutcome{Kind::BadData, decoded.error()};
  }
  const std::span<const char> payload = data.first(decoded.value());
  const std::string target = joinHostPort(address, port);
  const std::string shown = printable(target);
  logLine("[Tovarek] 打印到 " + shown + " (len=" + std::to_string(payload.size()) + ")");

  auto printer = co_await net::dialTcp(target, Clock::now() + raw_print_detail::kConnectLimit);
  if (!printer) {
    auto error = printable(printer.error());
    logLine("[Tovarek] 连接打印机失败 " + shown + ": " + error);
    co_return PrintOutcome{Kind::ConnectFailed, std::move(error)};
  }
  platform::setNoDelayAndKeepAlive(*printer);

  const auto delivered = co_await deliverPayload(*printer, shown, payload, limits);
  if (!delivered) {
    logLine("[Tovarek] 发送数据失败: " + delivered.error());
    closeQuietly(*printer);
    co_return PrintOutcome{Kind::WriteFailed, delivered.error()};
  }
  logLine("[Tovarek] 打印成功: " + shown);
  closeQuietly(*printer);
  co_return PrintOutcome{};
}

}  // namespace

namespace raw_print_detail {

boost::asio::awaitable<PrintOutcome> rawPrint(std::string_view address, std::int64_t port,
                                              std::span<char> data, Limits limits) {
  // A caller that cancels the delivery gets its outcome, with the job's end logged, rather than
  // an exception: the step under way fails, and so does any later one. The caller's own setting
  // comes back afterwards.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto outcome = co_await deliver(address, port, data, limits);
  co_await asio::this_coro::throw_if_cancelled(throwing);
  co_return outcome;
}

}  // namespace raw_print_detail

boost::asio::awaitable<PrintOutcome> rawPrint(std::string_view address, std::int64_t port,
                                              std::span<char> data) {
  return raw_print_detail::rawPrint(address, port, data, raw_print_detail::Limits{});
}

}  // namespace tovarek::delivery
