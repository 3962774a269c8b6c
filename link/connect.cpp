/*
 * Takes a URL to an open WebSocket connection in steps that share one deadline. connectBackend
 * runs open inside a catcher, so an exception comes back as a failure text. open checks the URL,
 * has openTransport build a plain or TLS byte stream, then hands that stream and its endpoint
 * texts to the WebSocket handshake. The first step that fails ends the opening with its own text.
 */
#include "link/connect.hpp"

#include <exception>
#include <string>
#include <utility>

#include "base/net_error.hpp"
#include "link/proxy/negotiate.hpp"
#include "link/tls/start_tls.hpp"
#include "net/await.hpp"
#include "net/dial.hpp"
#include "net/endpoint.hpp"
#include "net/tcp_stream.hpp"
#include "net/thrown.hpp"
#include "platform/socket_options.hpp"

namespace tovarek::link {
namespace {

namespace asio = boost::asio;
using net::beforeDeadline;

constexpr std::string_view kMalformedURL = "malformed ws or wss URL";

// The stream the WebSocket opening runs over, with its two ends for failure texts.
struct Transport {
  std::unique_ptr<net::ByteStream> stream;
  std::string local;
  std::string remote;
};

asio::awaitable<Result<Transport>> openTransport(const URL& url, const platform::EnvLookup& env,
                                                 ws::Clock::time_point deadline) {
  const bool secure = url.scheme == "wss";
  const std::string host = url.hostname();
  std::string portText = url.port();
  if (portText.empty()) portText = secure ? "443" : "80";
  const auto port = net::parsePort(portText);
  if (!port) {
    co_return Failure{
        NetError{"dial", "tcp", "", "", "address " + portText + ": invalid port"}.text()};
  }
  const std::string target = joinHostPort(host, portText);

  auto proxy = proxy::chooseProxy(url.scheme, host, *port, env);
  if (!proxy) co_return proxy.failure();
  const bool viaProxy = proxy->kind != proxy::ProxyKind::direct;

  // Named first: g++ 12 mishandles a temporary made by ?: inside a co_await expression.
  const std::string dialTarget = viaProxy ? proxy->address() : target;
  auto socket = co_await net::dialTcp(dialTarget, deadline);
  if (!socket) co_return socket.failure();
  platform::setNoDelayAndKeepAlive(*socket);
  auto tcp = std::make_unique<net::TcpStream>(std::move(*socket));
  // Both endpoint texts are read here, while tcp still holds its socket: startTls takes it away
  // below. Through a proxy the remote end is the proxy's, and one that cannot be had becomes empty
  // text.
  Transport t{nullptr, tcp->localEndpoint(), tcp->remoteEndpoint().value_or("")};

  if (viaProxy) {
    auto tunnel =
        co_await beforeDeadline(proxy::negotiateProxy(*tcp, *proxy, host, *port), deadline);
    // Two results are nested: an empty outer one means the deadline cut the step off, the inner
    // one holds the negotiation's own failure.
    if (!tunnel) {
      co_return Failure{
          "proxy: " +
          NetError{"negotiate", "tcp", t.local, t.remote, std::string(kTimeoutCause)}.text()};
    }
    if (!*tunnel) co_return tunnel->failure();
  }

  if (!secure) {
    t.stream = std::move(tcp);
    co_return std::move(t);
  }
  // TLS gets the back-end's host even through a proxy, since by now the tunnel leads to the
  // back-end.
  auto tls = co_await beforeDeadline(startTls(std::move(tcp->socket()), host), deadline);
  if (!tls) co_return Failure{"tls: handshake with " + target + ": " + std::string(kTimeoutCause)};
  if (!*tls) co_return tls->failure();
  t.stream = std::move(tls->value());
  co_return std::move(t);
}

asio::awaitable<Result<std::shared_ptr<ws::Connection>>> open(const URL& url,
                                                              const ws::Headers& extraHeaders,
                                                              ws::Clock::duration limit,
                                                              const platform::EnvLookup& env) {
  // A fixed point in time, not a limit per step: of 45 s, a dial that takes 40 leaves 5 for
  // everything after it.
  const ws::Clock::time_point deadline = ws::Clock::now() + limit;

  // User information has no place in a WebSocket URL; a host is needed to know where to go.
  if ((url.scheme != "ws" && url.scheme != "wss") || url.user || url.host.empty() ||
      !url.opaque.empty()) {
    co_return Failure{std::string(kMalformedURL)};
  }
  auto transport = co_await openTransport(url, env, deadline);
  if (!transport) co_return transport.failure();
  co_return co_await ws::handshake(std::move(transport->stream), url, extraHeaders,
                                   std::move(transport->local), std::move(transport->remote),
                                   deadline);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<ws::Connection>>> connectBackend(URL url,
                                                                        ws::Headers extraHeaders,
                                                                        ws::Clock::duration limit,
                                                                        platform::EnvLookup env) {
  // open takes its arguments by reference; they live in this coroutine's frame, which lasts until
  // the awaited open has finished.
  co_return co_await net::catching(
      open(url, extraHeaders, limit, env),
      [](const std::exception_ptr& e) { return Failure{ws::exceptionText(e)}; });
}

}  // namespace tovarek::link
