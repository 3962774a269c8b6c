#include "link/proxy/negotiate.hpp"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <string>

#include "base/net_error.hpp"
#include "link/proxy/http_connect.hpp"
#include "link/proxy/socks5.hpp"

namespace tovarek::proxy {
namespace {

namespace asio = boost::asio;

// The two ends of the connection, taken before anything can close it, for failure texts.
struct Ends {
  std::string local;
  std::string remote;

  explicit Ends(net::Connection& connection)
      : local(connection.localEndpoint()), remote(connection.remoteEndpoint().value_or("")) {}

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

asio::awaitable<Status> httpConnect(net::ByteStream& stream, const Ends& ends,
                                    const ProxyChoice& proxy, std::string_view host,
                                    std::uint16_t port) {
  auto request = buildConnectRequest(host, port, proxy);
  if (!request) co_return request.failure();
  auto [wec, wn] = co_await stream.writeAll(asio::buffer(request.value()));
  if (wec) co_return ends.writeFailure(wec);

  // Small reads, each no longer than what can still belong to the answer: the bytes after it are
  // the tunnel's, and the TLS or WebSocket layer that comes next reads them from the connection.
  ConnectAnswer answer;
  std::array<char, 4> buf;
  while (answer.state() == ConnectAnswer::State::reading) {
    auto [ec, n] = co_await stream.readSome(asio::buffer(buf.data(), answer.bytesWanted()));
    if (ec) co_return ends.readFailure(ec);
    answer.feed(std::string_view(buf.data(), n));
  }
  if (answer.state() == ConnectAnswer::State::failed) co_return Failure{answer.failureText()};
  co_return Done{};
}

// Exactly `buffer.size()` bytes, or the error that cut them short.
asio::awaitable<boost::system::error_code> readExactly(net::ByteStream& stream,
                                                       asio::mutable_buffer buffer) {
  while (buffer.size() > 0) {
    auto [ec, n] = co_await stream.readSome(buffer);
    if (ec) co_return ec;
    buffer += n;
  }
  co_return boost::system::error_code{};
}

asio::awaitable<Status> socks5Connect(net::ByteStream& stream, const Ends& ends,
                                      const ProxyChoice& proxy, std::string_view host,
                                      std::uint16_t port) {
  Socks5Negotiation socks(host, port, proxy);
  std::array<char, 258> buf;  // the longest reply part: a 255-byte name, its length and the port
  while (socks.state() == Socks5Negotiation::State::running) {
    if (std::string out = socks.takeOutput(); !out.empty()) {
      auto [ec, n] = co_await stream.writeAll(asio::buffer(out));
      if (ec) co_return ends.writeFailure(ec);
    }
    const std::size_t wanted = socks.bytesWanted();
    const auto ec = co_await readExactly(stream, asio::buffer(buf.data(), wanted));
    if (ec) co_return ends.readFailure(ec);
    socks.feed(std::string_view(buf.data(), wanted));
  }
  if (socks.state() == Socks5Negotiation::State::failed) co_return Failure{socks.failureText()};
  co_return Done{};
}

}  // namespace

asio::awaitable<Status> negotiateProxy(net::Connection& connection, const ProxyChoice& proxy,
                                       std::string_view targetHost, std::uint16_t targetPort) {
  Ends ends(connection);
  switch (proxy.kind) {
    case ProxyKind::direct:
      co_return Done{};
    case ProxyKind::http:
      co_return co_await httpConnect(connection, ends, proxy, targetHost, targetPort);
    case ProxyKind::socks5:
      co_return co_await socks5Connect(connection, ends, proxy, targetHost, targetPort);
  }
  co_return Failure{"proxy: unknown proxy kind"};
}

}  // namespace tovarek::proxy
