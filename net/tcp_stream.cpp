/*
 * Carries the byte-stream interface over one TCP socket, with every read and write ending in an
 * error code and a byte count. Each transfer is refused at once if closed_ is set; otherwise it is
 * awaited through catching, with thrownIo turning an exception into a result, and afterClose
 * settles the final code. close() sets the flag they share, while cancel() leaves it alone, so
 * later transfers can still start.
 */
#include "net/tcp_stream.hpp"

#include <boost/asio/write.hpp>
#include <cstddef>
#include <exception>
#include <tuple>

#include "net/await.hpp"
#include "net/endpoint.hpp"
#include "net/thrown.hpp"

namespace tovarek::net {
namespace {

namespace asio = boost::asio;

// An operation cut off by our own close() fails as operation_aborted on every platform (Wine
// reports some other code for a receive pending on a socket closed under it).
boost::system::error_code afterClose(const boost::system::error_code& ec, bool closed) {
  // A success stands even if close() came meanwhile, since its bytes were moved; only failures are
  // rewritten.
  return ec && closed ? boost::system::error_code(asio::error::operation_aborted) : ec;
}

std::tuple<boost::system::error_code, std::size_t> thrownIo(const std::exception_ptr& e) {
  return {errorCodeOf(e), 0};
}

}  // namespace

asio::awaitable<ByteStream::IoResult> TcpStream::readSome(asio::mutable_buffer buffer) {
  if (closed_) co_return IoResult{asio::error::bad_descriptor, 0};
  auto [ec, n] = co_await catching(socket_.async_read_some(buffer, kAwait), thrownIo);
  // closed_ is read again because close() may have run while this coroutine was suspended.
  co_return IoResult{afterClose(ec, closed_), n};
}

asio::awaitable<ByteStream::IoResult> TcpStream::writeSome(asio::const_buffer buffer) {
  if (closed_) co_return IoResult{asio::error::bad_descriptor, 0};
  auto [ec, n] = co_await catching(socket_.async_write_some(buffer, kAwait), thrownIo);
  co_return IoResult{afterClose(ec, closed_), n};
}

asio::awaitable<ByteStream::IoResult> TcpStream::writeAll(asio::const_buffer buffer) {
  if (closed_) co_return IoResult{asio::error::bad_descriptor, 0};
  // async_write repeats partial writes until the buffer is empty or one fails, so another write
  // started meanwhile could land between its pieces.
  auto [ec, n] = co_await catching(asio::async_write(socket_, buffer, kAwait), thrownIo);
  co_return IoResult{afterClose(ec, closed_), n};
}

void TcpStream::cancel() {
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

void TcpStream::close() {
  // Set before the socket closes, so that an operation ended by the close finds it true on
  // resuming.
  closed_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
}

boost::system::error_code TcpStream::shutdownSend() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  return ec;
}

std::optional<platform::SendQueue> TcpStream::sendQueue(std::uint64_t written) {
  return platform::sendQueue(socket_, written);
}

std::string TcpStream::localEndpoint() { return localEndpointText(socket_).value_or(""); }

std::optional<std::string> TcpStream::remoteEndpoint() { return remoteEndpointText(socket_); }

}  // namespace tovarek::net
