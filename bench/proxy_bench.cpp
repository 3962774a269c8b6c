// What the proxy step costs on top of the network: the sans-IO readers, the NO_PROXY match, and a
// whole negotiation over loopback against an in-process proxy (the CONNECT answer is read in
// steps of at most four bytes so that no tunnel byte is taken from the socket).
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "link/proxy/http_connect.hpp"
#include "link/proxy/negotiate.hpp"
#include "link/proxy/no_proxy.hpp"
#include "link/proxy/socks5.hpp"
#include "net/tcp_stream.hpp"

namespace {

using namespace tovarek;
using namespace tovarek::proxy;
namespace asio = boost::asio;
using asio::ip::tcp;
// Errors come back as the first element of the result instead of being thrown, so each caller can
// test or ignore them.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

const std::string kAnswer =
    "HTTP/1.1 200 Connection established\r\nProxy-agent: corp-proxy/5.7\r\n"
    "Date: Tue, 15 Dec 2026 06:00:00 GMT\r\n\r\n";

void BM_ConnectAnswerInSmallSteps(benchmark::State& state) {
  for (auto _ : state) {
    ConnectAnswer answer;
    // Only the view shrinks, so each iteration starts again from the full answer without copying
    // it.
    std::string_view rest = kAnswer;
    while (answer.state() == ConnectAnswer::State::reading) {
      // bytesWanted() is asked anew before each step, and only what feed() reports as consumed is
      // dropped. The loop ends when the state leaves reading, so kAnswer must hold a complete
      // header.
      rest.remove_prefix(answer.feed(rest.substr(0, answer.bytesWanted())));
    }
    benchmark::DoNotOptimize(answer.state());
  }
}
BENCHMARK(BM_ConnectAnswerInSmallSteps);

void BM_Socks5WithPassword(benchmark::State& state) {
  ProxyChoice proxy{ProxyKind::socks5, "s", 1080, "alice", "secret"};
  // The lengths are explicit because the replies contain zero bytes: without one, the third string
  // would stop after its first byte.
  const std::string replies[] = {std::string("\x05\x02", 2), std::string("\x01\x00", 2),
                                 std::string("\x05\x00\x00\x01\x0a\x00\x00\x01\x1f\x90", 10)};
  for (auto _ : state) {
    Socks5Negotiation n("backend.example.com", 443, proxy);
    for (const auto& r : replies) {
      // Output is taken before each reply is fed, in the order a real exchange has: send, then
      // receive. The bytes themselves are discarded.
      benchmark::DoNotOptimize(n.takeOutput());
      n.feed(r);
    }
    benchmark::DoNotOptimize(n.state());
  }
}
BENCHMARK(BM_Socks5WithPassword);

void BM_NoProxyMissOnLongList(benchmark::State& state) {
  std::string list;
  for (int i = 0; i < 50; ++i) {
    list += "host" + std::to_string(i) + ".corp.example, 10." + std::to_string(i) + ".0.0/16, ";
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(noProxyMatches(list, "backend.example.com", 443));
  }
}
BENCHMARK(BM_NoProxyMissOnLongList);

// One negotiation per iteration over a fresh loopback connection.
void negotiateOverLoopback(benchmark::State& state, ProxyChoice proxy) {
  asio::io_context ctx;
  // Port 0 lets the system pick a free one. The client below connects to local_endpoint(), not to
  // the port 1 that the callers put in their ProxyChoice.
  tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  bool socks = proxy.kind == ProxyKind::socks5;
  // The lambda is passed uncalled, so co_spawn keeps the closure alive as long as the coroutine
  // that uses its captures.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, peer] = co_await acceptor.async_accept(kNoThrow);
          if (ec) co_return;
          std::string buf;
          if (socks) {
            char in[64];
            // Three bytes are a greeting that offers a single method, which fits a choice without
            // credentials. One offering more methods would leave bytes behind and shift the next
            // read.
            co_await asio::async_read(peer, asio::buffer(in, 3), kNoThrow);
            co_await asio::async_write(peer, asio::buffer("\x05\x00", 2), kNoThrow);
            // The request has 4 fixed bytes, a length byte, the 19 characters of
            // backend.example.com and a 2-byte port, 26 in all. async_read waits for exactly that
            // many, so another host name needs another count here.
            co_await asio::async_read(peer, asio::buffer(in, 4 + 1 + 19 + 2), kNoThrow);
            co_await asio::async_write(
                peer, asio::buffer("\x05\x00\x00\x01\x0a\x00\x00\x01\x1f\x90", 10), kNoThrow);
          } else {
            co_await asio::async_read_until(peer, asio::dynamic_buffer(buf), "\r\n\r\n", kNoThrow);
            co_await asio::async_write(peer, asio::buffer(kAnswer), kNoThrow);
          }
          char c;
          // Holds the connection open until the client closes its end; only then is peer destroyed
          // and the next connection accepted.
          co_await peer.async_read_some(asio::buffer(&c, 1), kNoThrow);
        }
      },
      asio::detached);
  for (auto _ : state) {
    bool ok = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          tovarek::net::TcpStream connection{tcp::socket(ctx)};
          auto [ec] =
              co_await connection.socket().async_connect(acceptor.local_endpoint(), kNoThrow);
          if (ec) co_return;
          ok = (co_await negotiateProxy(connection, proxy, "backend.example.com", 443)).ok();
        },
        asio::detached);
    ctx.restart();
    // The proxy coroutine always has an accept or a read pending, so run() would not return after
    // a success. Handlers are therefore run one at a time until ok is set.
    while (!ok && ctx.run_one() > 0) {
    }
    if (!ok) state.SkipWithError("negotiation failed");
  }
  // Nothing runs ctx after this, so the proxy coroutine is not resumed; its frame goes when ctx is
  // destroyed.
  acceptor.close();
}

void BM_NegotiateConnectLoopback(benchmark::State& state) {
  negotiateOverLoopback(state, {ProxyKind::http, "127.0.0.1", 1, "agent", "secret"});
}
// Rates follow wall time, since CPU time would leave out the waits on the loopback sockets.
BENCHMARK(BM_NegotiateConnectLoopback)->UseRealTime();

void BM_NegotiateSocks5Loopback(benchmark::State& state) {
  // Both credentials are empty, to match the in-process proxy, which answers the greeting with "no
  // authentication" and has no password step.
  negotiateOverLoopback(state, {ProxyKind::socks5, "127.0.0.1", 1, {}, {}});
}
BENCHMARK(BM_NegotiateSocks5Loopback)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
