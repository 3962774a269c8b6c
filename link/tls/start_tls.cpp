/*
 * Parses the server name before running the platform's TLS client, so a bad name fails without any
 * handshake.
 */
#include "link/tls/start_tls.hpp"

#include <exception>
#include <utility>

#include "link/tls/stream_util.hpp"
#include "link/tls/tls_client.hpp"
#include "net/thrown.hpp"

namespace tovarek {

boost::asio::awaitable<Result<std::unique_ptr<net::ByteStream>>> startTls(
    boost::asio::ip::tcp::socket socket, std::string_view serverName) {
  auto name = tls::parseServerName(serverName);
  if (!name) co_return name.failure();
  // startClient takes the name by reference; this coroutine's frame keeps it alive until the
  // handshake ends.
  co_return co_await net::catching(
      tls::startClient(std::move(socket), *name), [](const std::exception_ptr& e) {
        return Failure{"tls: handshake failed: " + net::errorCodeOf(e).message()};
      });
}

}  // namespace tovarek
