#include "delivery/raw_print.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "base/net_error.hpp"
#include "base/result.hpp"
#include "delivery/base64.hpp"
#include "delivery/dial.hpp"
#include "delivery/raw_print_detail.hpp"
#include "platform/socket_options.hpp"

namespace tovarek {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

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

std::string endpointText(const tcp::endpoint& e) {
  return joinHostPort(e.address().to_string(), std::int64_t{e.port()});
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
                                     Clock::duration stallLimit) {
  if (payload.empty()) co_return Done{};
  // Named now: once the connection is reset the system may no longer tell the peer.
  boost::system::error_code ignored;
  NetError error{"write", "tcp", endpointText(printer.local_endpoint(ignored)),
                 endpointText(printer.remote_endpoint(ignored)), ""};
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    error.cause = sysCause("wsasend", boost::system::error_code(asio::error::operation_aborted));
    co_return Failure{error.text()};
  }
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
                                      std::span<char> data, Clock::duration stallLimit) {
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

  auto printer = co_await dialTcp(target, Clock::now() + raw_print_detail::kConnectLimit);
  if (!printer) {
    auto error = printable(printer.error());
    logLine("[Tovarek] 连接打印机失败 " + shown + ": " + error);
    co_return PrintOutcome{Kind::ConnectFailed, std::move(error)};
  }
  platform::setNoDelayAndKeepAlive(*printer);

  const auto written = co_await writePayload(*printer, payload, stallLimit);
  if (!written) {
    logLine("[Tovarek] 发送数据失败: " + written.error());
    closeQuietly(*printer);
    co_return PrintOutcome{Kind::WriteFailed, written.error()};
  }
  logLine("[Tovarek] 打印成功: " + shown);
  closeQuietly(*printer);
  co_return PrintOutcome{};
}

}  // namespace

namespace raw_print_detail {

boost::asio::awaitable<PrintOutcome> rawPrint(std::string_view address, std::int64_t port,
                                              std::span<char> data,
                                              Clock::duration stalledWriteLimit) {
  // A caller that cancels the delivery gets its outcome, with the job's end logged, rather than
  // an exception: the step under way fails, and so does any later one. The caller's own setting
  // comes back afterwards.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto outcome = co_await deliver(address, port, data, stalledWriteLimit);
  co_await asio::this_coro::throw_if_cancelled(throwing);
  co_return outcome;
}

}  // namespace raw_print_detail

boost::asio::awaitable<PrintOutcome> rawPrint(std::string_view address, std::int64_t port,
                                              std::span<char> data) {
  return raw_print_detail::rawPrint(address, port, data, kStalledWriteLimit);
}

}  // namespace tovarek
