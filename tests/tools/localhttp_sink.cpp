// A printer that takes every job as fast as it comes: accepts on 127.0.0.1:PORT, reads each
// connection to its end and drops the bytes. For load runs against POST /print, where a sink
// that forks or runs Python per job would be what is measured.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdlib>

#include "base/log.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> drain(tcp::socket socket) {
  char buf[65536];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> acceptAll(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), drain(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    tovarek::writePlain("usage: localhttp_sink PORT\n");
    return 2;
  }
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(),
                                           static_cast<unsigned short>(std::atoi(argv[1]))));
  asio::co_spawn(io, acceptAll(acceptor), asio::detached);
  io.run();
  return 1;
}
