#include <exception>
#include <utility>

#include "link/tls/stream.hpp"
#include "link/tls/stream_util.hpp"
#include "link/tls/tls_client.hpp"

namespace tovarek {

boost::asio::awaitable<Result<std::unique_ptr<Stream>>> startTls(
    boost::asio::ip::tcp::socket socket, std::string_view serverName) {
  auto name = tls::parseServerName(serverName);
  if (!name) co_return name.failure();
  std::exception_ptr thrown;
  try {
    co_return co_await tls::startClient(std::move(socket), *name);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return Failure{"tls: handshake failed: " + tls::codeOf(thrown).message()};
}

}  // namespace tovarek
