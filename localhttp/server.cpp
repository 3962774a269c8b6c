#include "localhttp/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "base/net_error.hpp"
#include "localhttp/connection.hpp"
#include "net/await.hpp"
#include "net/endpoint.hpp"
#include "net/tcp_stream.hpp"
#include "net/temporary_failure.hpp"

namespace tovarek::localhttp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::milliseconds;

using net::kAwait;

// Failures that say the system is short of something for a while, not that the socket is
// broken: waiting and accepting again is the remedy.
bool temporaryAcceptFailure(const boost::system::error_code& ec) {
  return net::isTemporaryFailure(ec) || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset;
}

std::string addressText(std::int64_t port) { return "127.0.0.1:" + std::to_string(port); }

asio::awaitable<void> serveClient(tcp::socket socket, std::shared_ptr<const Routes> routes) {
  net::TcpStream connection(std::move(socket));
  co_await serveConnection(connection, *routes);
}

}  // namespace

Routes makeRoutes(PrintFunction print) {
  Routes routes;
  routes.add("/print", [print = std::move(print)](Reply& reply, Request& request) {
    return handleLocalPrint(reply, request, print);
  });
  routes.add("/health", handleHealth);
  return routes;
}

Result<tcp::acceptor> listenLoopback(const asio::any_io_executor& ex, std::int64_t port) {
  const auto fail = [&](std::string addr, std::string cause) {
    return Failure{NetError{"listen", "tcp", "", std::move(addr), std::move(cause)}.text()};
  };
  if (port < 0 || port > 65535) {
    return fail("", "address " + std::to_string(port) + ": invalid port");
  }
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(addressText(port), sysCause("socket", ec));
#ifdef _WIN32
  // Windows lets a second socket with SO_REUSEADDR take over a port in use; make sure no other
  // program can steal ours.
  using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(ExclusiveAddressUse(true), ec);
#else
  // Lets a restarted agent listen again while connections of the last run linger in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  acceptor.bind(endpoint, ec);
  if (ec) return fail(addressText(port), sysCause("bind", ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(addressText(port), sysCause("listen", ec));
  return acceptor;
}

std::chrono::milliseconds nextAcceptDelay(milliseconds previous) {
  if (previous.count() == 0) return milliseconds(5);
  return std::min(previous * 2, milliseconds(1000));
}

std::string formatDelay(milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

asio::awaitable<std::string> serve(tcp::acceptor& acceptor, std::shared_ptr<const Routes> routes) {
  const auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ignored;
  const std::string local = net::endpointText(acceptor.local_endpoint(ignored));
  milliseconds delay{0};
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) {
      std::string text = NetError{"accept", "tcp", "", local, sysCause("accept", ec)}.text();
      if (!temporaryAcceptFailure(ec)) co_return text;
      delay = nextAcceptDelay(delay);
      logLine("http: Accept error: " + text + "; retrying in " + formatDelay(delay));
      asio::steady_timer timer(ex, delay);
      co_await timer.async_wait(kAwait);
      continue;
    }
    delay = milliseconds(0);
    // Each reply goes out in one write; without this, a reply that follows another closely
    // waits for the peer's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(ex, serveClient(std::move(socket), routes), asio::detached);
  }
}

asio::awaitable<void> startHTTPServer(std::int64_t port, PrintFunction print) {
  auto routes = std::make_shared<const Routes>(makeRoutes(std::move(print)));
  logLine("[Tovarek] 本地 HTTP 服务已启动: http://" + addressText(port));
  const auto ex = co_await asio::this_coro::executor;
  auto acceptor = listenLoopback(ex, port);
  std::string reason;
  if (acceptor) {
    reason = co_await serve(acceptor.value(), routes);
  } else {
    reason = acceptor.error();
  }
  logLine("[Tovarek] HTTP 服务停止: " + reason);
}

}  // namespace tovarek::localhttp
