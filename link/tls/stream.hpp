#pragma once
// A connected byte stream to the back-end: plain TCP, or TLS over TCP (directly or through a
// proxy's tunnel). The WebSocket client speaks to this and nothing else.
//
// One read and one write may be in progress at the same time (from different coroutines on the
// same executor); the caller serialises writes among themselves.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/result.hpp"

namespace tovarek {

class Stream {
 public:
  using IoResult = std::pair<boost::system::error_code, std::size_t>;

  virtual ~Stream() = default;

  // Reads at least one byte, or fails. The peer's end reads as boost::asio::error::eof: a TLS
  // close_notify, or the TCP connection ending (a cut-off message is the caller's to notice).
  virtual boost::asio::awaitable<IoResult> readSome(boost::asio::mutable_buffer buffer) = 0;
  // Writes every byte, or fails.
  virtual boost::asio::awaitable<IoResult> writeAll(boost::asio::const_buffer buffer) = 0;
  // Drops the connection at once, without any closing exchange. A read or write in progress
  // fails at once (operation_aborted), and every later one fails too. Harmless when repeated.
  virtual void close() = 0;

  virtual boost::asio::any_io_executor executor() = 0;
};

std::unique_ptr<Stream> makePlainStream(boost::asio::ip::tcp::socket socket);

// Runs the TLS client handshake over an open connection: server name (SNI) and certificate
// check against `serverName` (a host name or an IP literal, brackets allowed) and the system's
// trusted roots, no client certificate, no ALPN. Fails with a text naming the cause, e.g.
// "tls: certificate verify failed: hostname mismatch".
//
// The socket belongs to the handshake until it returns, so a time limit is put on it by
// cancelling the awaiting coroutine: the losing side of `||` with a timer, or a cancellation
// signal bound with bind_cancellation_slot. It then fails at once and the socket is closed.
boost::asio::awaitable<Result<std::unique_ptr<Stream>>> startTls(
    boost::asio::ip::tcp::socket socket, std::string_view serverName);

}  // namespace tovarek
