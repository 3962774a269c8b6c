#include "localhttp/byte_stream.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "net/await.hpp"

namespace tovarek::localhttp {
namespace {

namespace asio = boost::asio;
using net::kAwait;

// How long a closing connection waits for the peer to stop sending. Closing a socket with
// unread bytes makes the system reset the connection, and a reset can destroy the reply
// before the peer has read it.
constexpr std::chrono::milliseconds kLinger{500};

}  // namespace

asio::awaitable<ByteStream::ReadResult> TcpByteStream::readSome(std::span<char> into) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), kAwait);
  co_return ReadResult{ec, n};
}

asio::awaitable<boost::system::error_code> TcpByteStream::writeAll(std::string_view bytes) {
  auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), kAwait);
  (void)n;
  co_return ec;
}

asio::awaitable<void> TcpByteStream::finish() {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  asio::steady_timer limit(socket_.get_executor(), kLinger);
  co_await (discardUntilEnd() || limit.async_wait(kAwait));
  socket_.close(ignored);
}

asio::awaitable<void> TcpByteStream::discardUntilEnd() {
  char sink[4096];
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), kAwait);
    if (ec) co_return;
  }
}

}  // namespace tovarek::localhttp
