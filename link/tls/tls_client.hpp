#pragma once
// The TLS client of each platform (OpenSSL on POSIX, SChannel on Windows), which startTls runs
// once it has read the server name. Not part of the module's interface.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "base/result.hpp"
#include "link/tls/server_name.hpp"
#include "net/byte_stream.hpp"

namespace tovarek::tls {

// The handshake and the certificate check over `socket`. May throw: Asio reports a cancellation
// that way, and startTls turns whatever comes into a failure.
boost::asio::awaitable<Result<std::unique_ptr<net::ByteStream>>> startClient(
    boost::asio::ip::tcp::socket socket, const ServerName& name);

}  // namespace tovarek::tls
