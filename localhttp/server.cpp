#include "localhttp/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <tuple>

#include "base/duration_text.hpp"
#include "base/log.hpp"
#include "base/net_error.hpp"
#include "localhttp/connection.hpp"
#include "net/await.hpp"
#include "net/endpoint.hpp"
#include "net/tcp_stream.hpp"
#include "net/temporary_failure.hpp"
#include "net/thrown.hpp"
#include "platform/descriptors.hpp"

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

asio::awaitable<void> serveClient(tcp::socket socket, std::shared_ptr<const Routes> routes,
                                  std::shared_ptr<asio::steady_timer> closed) {
  try {
    net::TcpStream connection(std::move(socket));
    co_await serveConnection(connection, *routes);
  } catch (...) {
    // The connection is closed as the stream goes; the client sees its request fail, nobody
    // else sees anything.
    net::logEscapedException();
  }
  try {
    closed->cancel();
  } catch (...) {
    // The accept loop then sees the free descriptor at its next look.
  }
}

// Accepts between two counts where the system sets no limit that we can see.
constexpr std::size_t kUncountedWithoutLimit = 1024;

// Returns once the process has more than `reserve` descriptors left, at once where the system
// sets no limit. Counting reads a list as long as the descriptors in use, too much for every one
// of thousands of accepts: a count that finds L left lets the next L - reserve - 1 accepts go
// uncounted, since each takes one (descriptors freed meanwhile only make that cautious).
asio::awaitable<void> waitForDescriptors(asio::steady_timer& connectionClosed, std::size_t reserve,
                                         std::size_t& uncounted) {
  if (uncounted > 0) {
    --uncounted;
    co_return;
  }
  for (;;) {
    const auto left = platform::descriptorsLeft();
    if (!left) {
      uncounted = kUncountedWithoutLimit;
      co_return;
    }
    if (*left > reserve) {
      uncounted = *left - reserve - 1;
      co_return;
    }
    // A local connection's end wakes the wait at once; descriptors that a printer or the
    // back-end link gives back are seen at the next look.
    connectionClosed.expires_after(std::chrono::seconds(1));
    co_await connectionClosed.async_wait(kAwait);
  }
}

// Takes the next connection into `socket`. Where the event loop is a reactor (not Windows), the
// socket is taken here, in the caller's task, and not by async_accept: that registers the new
// socket with the loop in its completion handler, and an allocation failing there leaves the loop
// by way of run() and destroys the waiting task with the listener in it. Here it throws where the
// accept loop catches it, and the connection just taken closes as it unwinds.
asio::awaitable<boost::system::error_code> acceptNext(tcp::acceptor& acceptor,
                                                      tcp::socket& socket) {
#ifdef _WIN32
  auto [ec] = co_await acceptor.async_accept(socket, kAwait);
  co_return ec;
#else
  for (;;) {
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    std::tie(ec) = co_await acceptor.async_wait(tcp::acceptor::wait_read, kAwait);
    if (ec) co_return ec;
  }
#endif
}

}  // namespace

Routes makeRoutes(PrintFunction print, QueueFunctions queues, StatusPages status) {
  Routes routes;
  routes.add("/print", [print = std::move(print), queues](Reply& reply, Request& request) {
    return handleLocalPrint(reply, request, print, queues);
  });
  routes.add("/health", handleHealth);
  routes.add("/printers", [list = std::move(queues.list)](Reply& reply, Request& request) {
    return handlePrinters(reply, request, list);
  });
  if (status.json) {
    routes.add("/status", [status = std::move(status)](Reply& reply, Request& request) {
      return handleStatus(reply, request, status);
    });
  }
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
  if (ec) return fail(addressText(port), sysCause(SysCall::socket, ec));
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
  if (ec) return fail(addressText(port), sysCause(SysCall::bind, ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(addressText(port), sysCause(SysCall::listen, ec));
  return acceptor;
}

std::chrono::milliseconds nextAcceptDelay(milliseconds previous) {
  if (previous.count() == 0) return milliseconds(5);
  return std::min(previous * 2, milliseconds(1000));
}

asio::awaitable<std::string> serve(tcp::acceptor& acceptor, std::shared_ptr<const Routes> routes,
                                   std::size_t descriptorReserve) {
  const auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ignored;
  const std::string local = net::endpointText(acceptor.local_endpoint(ignored));
  milliseconds delay{0};
  const auto connectionClosed = std::make_shared<asio::steady_timer>(ex);
  std::size_t uncounted = 0;
#ifndef _WIN32
  // Accepts are tried first and waited for only when none is pending.
  acceptor.non_blocking(true, ignored);
#endif
  for (;;) {
    bool thrown = false;
    try {
      if (descriptorReserve > 0) {
        co_await waitForDescriptors(*connectionClosed, descriptorReserve, uncounted);
      }
      tcp::socket socket(ex);
      const auto ec = co_await acceptNext(acceptor, socket);
      if (!ec) {
        delay = milliseconds(0);
        // Each reply goes out in one write; without this, a reply that follows another closely
        // waits for the peer's delayed acknowledgement.
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(ex, serveClient(std::move(socket), routes, connectionClosed),
                       asio::detached);
        continue;
      }
      std::string text = NetError{"accept", "tcp", "", local, sysCause(SysCall::accept, ec)}.text();
      if (!temporaryAcceptFailure(ec)) co_return text;
      delay = nextAcceptDelay(delay);
      logLine("http: Accept error: " + text + "; retrying in " + durationText(delay));
    } catch (...) {
      // Short of memory for the connection's task, say: the client is turned away (its socket
      // closes as it goes) and the loop waits as after a temporary failure.
      net::logEscapedException();
      thrown = true;
    }
    if (thrown) delay = nextAcceptDelay(delay);
    try {
      asio::steady_timer timer(ex, delay);
      co_await timer.async_wait(kAwait);
    } catch (...) {
      net::logEscapedException();
    }
  }
}

asio::awaitable<void> startHTTPServer(std::int64_t port, PrintFunction print, QueueFunctions queues,
                                      StatusPages status) {
  auto routes = std::make_shared<const Routes>(
      makeRoutes(std::move(print), std::move(queues), std::move(status)));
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
