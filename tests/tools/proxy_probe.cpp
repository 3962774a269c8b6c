// Opens one tunnel the way the back-end connection does, for the end-to-end proxy tests:
//   proxy_probe <ws|wss> <host> <port> <message>
// chooses the proxy from the environment, connects to it (or to the host), negotiates, sends the
// message and prints what comes back until the peer closes, 20 s at most. Output lines:
//   choice <direct|http|socks5> [proxy address]
//   failed <text>
//   received <bytes>
// Exit status 0 when the tunnel opened, 1 otherwise.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "link/proxy/negotiate.hpp"
#include "link/proxy/proxy_choice.hpp"
#include "net/tcp_stream.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace tovarek;
using namespace tovarek::proxy;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

asio::awaitable<int> probe(tovarek::net::TcpStream& connection, std::string scheme,
                           std::string host, std::uint16_t port, std::string message) {
  tcp::socket& socket = connection.socket();
  auto choice = chooseProxy(scheme, host, port, processEnvironment());
  if (!choice) {
    say("failed " + choice.error());
    co_return 1;
  }
  const char* kinds[] = {"direct", "http", "socks5"};
  std::string kind = kinds[static_cast<int>(choice->kind)];
  bool direct = choice->kind == ProxyKind::direct;
  say("choice " + kind + (direct ? "" : " " + choice->address()));

  tcp::resolver resolver(socket.get_executor());
  auto [rec, endpoints] = co_await resolver.async_resolve(
      direct ? host : choice->host, std::to_string(direct ? port : choice->port), kNoThrow);
  if (rec) {
    say("failed resolve: " + rec.message());
    co_return 1;
  }
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, kNoThrow);
  if (cec) {
    say("failed connect: " + cec.message());
    co_return 1;
  }
  Status tunnel = co_await negotiateProxy(connection, *choice, host, port);
  if (!tunnel) {
    say("failed " + tunnel.error());
    co_return 1;
  }
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(message), kNoThrow);
  if (wec) {
    say("failed write: " + wec.message());
    co_return 1;
  }
  std::string received;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kNoThrow);
    received.append(buf, n);
    if (ec) break;
  }
  say("received " + received);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: proxy_probe <ws|wss> <host> <port> <message>\n", stderr);
    return 2;
  }
  asio::io_context ctx;
  tovarek::net::TcpStream connection{tcp::socket(ctx)};
  // Bounded like the real opening: time out by closing the connection from another task.
  asio::steady_timer limit(ctx, std::chrono::seconds(20));
  limit.async_wait([&](boost::system::error_code ec) {
    if (!ec) connection.close();
  });
  int status = 1;
  // Named, not temporaries in the co_await expression, which g++ 12 mishandles.
  std::string scheme = argv[1], host = argv[2], message = argv[4];
  auto port = static_cast<std::uint16_t>(std::atoi(argv[3]));
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        status = co_await probe(connection, scheme, host, port, message);
        limit.cancel();
      },
      asio::detached);
  ctx.run();
  return status;
}
