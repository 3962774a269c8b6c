#include "link/proxy/negotiate.hpp"

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "base/net_error.hpp"
#include "link/proxy/http_connect.hpp"
#include "link/proxy/socks5.hpp"
#include "net/await.hpp"
#include "net/endpoint.hpp"

namespace tovarek::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using net::kAwait;

// The two ends of the socket, taken before anything can close it, for failure texts.
struct Ends {
  std::string local;
  std::string remote;

  explicit Ends(const tcp::socket& socket)
      : local(net::localEndpointText(socket).value_or("")),
        remote(net::remoteEndpointText(socket).value_or("")) {}

  Failure readFailure(const boost::system::error_code& ec) const {
    // The proxy hung up before its answer was whole.
    return failure("read",
                   ec == asio::error::eof ? "unexpected EOF" : sysCause(SysCall::receive, ec));
  }

  Failure writeFailure(const boost::system::error_code& ec) const {
    return failure("write", sysCause(SysCall::send, ec));
  }

  Failure failure(std::string op, std::string cause) const {
    NetError e{std::move(op), "tcp", remote.empty() ? "" : local, remote, std::move(cause)};
    return Failure{"proxy: " + e.text()};
  }
};

asio::awaitable<Status> httpConnect(tcp::socket& socket, const Ends& ends, const ProxyChoice& proxy,
                                    std::string_view host, std::uint16_t port) {
  auto request = buildConnectRequest(host, port, proxy);
  if (!request) co_return request.failure();
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request.value()), kAwait);
  if (wec) co_return ends.writeFailure(wec);

  // Small reads, each no longer than what can still belong to the answer: the bytes after it are
  // the tunnel's, and the TLS or WebSocket layer that comes next reads them from the socket.
  ConnectAnswer answer;
  std::array<char, 4> buf;
  while (answer.state() == ConnectAnswer::State::reading) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buf.data(), answer.bytesWanted()), kAwait);
    if (ec) co_return ends.readFailure(ec);
    answer.feed(std::string_view(buf.data(), n));
  }
  if (answer.state() == ConnectAnswer::State::failed) co_return Failure{answer.failureText()};
  co_return Done{};
}

asio::awaitable<Status> socks5Connect(tcp::socket& socket, const Ends& ends,
                                      const ProxyChoice& proxy, std::string_view host,
                                      std::uint16_t port) {
  Socks5Negotiation socks(host, port, proxy);
  std::array<char, 258> buf;  // the longest reply part: a 255-byte name, its length and the port
  while (socks.state() == Socks5Negotiation::State::running) {
    if (std::string out = socks.takeOutput(); !out.empty()) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), kAwait);
      if (ec) co_return ends.writeFailure(ec);
    }
    auto [ec, n] =
        co_await asio::async_read(socket, asio::buffer(buf.data(), socks.bytesWanted()), kAwait);
    if (ec) co_return ends.readFailure(ec);
    socks.feed(std::string_view(buf.data(), n));
  }
  if (socks.state() == Socks5Negotiation::State::failed) co_return Failure{socks.failureText()};
  co_return Done{};
}

}  // namespace

asio::awaitable<Status> negotiateProxy(tcp::socket& socket, const ProxyChoice& proxy,
                                       std::string_view targetHost, std::uint16_t targetPort) {
  Ends ends(socket);
  switch (proxy.kind) {
    case ProxyKind::direct:
      co_return Done{};
    case ProxyKind::http:
      co_return co_await httpConnect(socket, ends, proxy, targetHost, targetPort);
    case ProxyKind::socks5:
      co_return co_await socks5Connect(socket, ends, proxy, targetHost, targetPort);
  }
  co_return Failure{"proxy: unknown proxy kind"};
}

}  // namespace tovarek::proxy
