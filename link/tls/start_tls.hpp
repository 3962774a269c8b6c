#pragma once
// TLS over a connected TCP socket, as a byte stream: OpenSSL on POSIX, SChannel on Windows.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "net/byte_stream.hpp"

namespace tovarek {

// Runs the TLS client handshake over an open connection: server name (SNI) and certificate
// check against `serverName` (a host name or an IP literal, brackets allowed) and the system's
// trusted roots, no client certificate, no ALPN. Fails with a text naming the cause, e.g.
// "tls: certificate verify failed: hostname mismatch".
//
// The socket belongs to the handshake until it returns, so a time limit is put on it by
// cancelling the awaiting coroutine: the losing side of `||` with a timer, or a cancellation
// signal bound with bind_cancellation_slot. It then fails at once and the socket is closed.
boost::asio::awaitable<Result<std::unique_ptr<net::ByteStream>>> startTls(
    boost::asio::ip::tcp::socket socket, std::string_view serverName);

}  // namespace tovarek
