// Raw bytes from a client, through the whole connection: request framing, the server's
// refusals, routing and both handlers, with delivery replaced by a recorder. The bytes arrive
// in pieces whose size the first input byte chooses, so heads and bodies split everywhere.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "localhttp/connection.hpp"
#include "localhttp/server.hpp"
#include "tests/unit/scripted_stream.hpp"

namespace {

namespace asio = boost::asio;
using namespace tovarek;
using namespace tovarek::localhttp;

asio::awaitable<job::PrintOutcome> recordPrint(std::string_view address, std::int64_t,
                                               std::span<char> data) {
  // Touch what the handler hands over, so the sanitizers see any view that outlived its bytes.
  volatile char sink = 0;
  for (const char c : address) sink = sink ^ c;
  for (const char c : data) sink = sink ^ c;
  co_return job::PrintOutcome{
      data.size() % 2 ? job::PrintOutcome::Kind::Printed : job::PrintOutcome::Kind::ConnectFailed,
      "dial tcp h:1: connectex: refused"};
}

const Routes& routes() {
  static const Routes r = makeRoutes(recordPrint);
  return r;
}

asio::awaitable<void> serveOnce(const std::uint8_t* data, std::size_t size, std::size_t piece) {
  testing_stream::ScriptedStream stream(co_await asio::this_coro::executor);
  stream.incoming(std::string_view(reinterpret_cast<const char*>(data), size)).readLimit(piece);
  stream.end();
  // Every write is one whole reply (or the interim 100), and none comes after the end.
  stream.onWrite = [&stream](std::string_view bytes) {
    if (stream.sendShut() || (!bytes.starts_with("HTTP/1.1 ") && !bytes.starts_with("HTTP/1.0 "))) {
      __builtin_trap();
    }
  };
  co_await serveConnection(stream, routes());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t(data[0]) % 64 + 1;
  asio::io_context io;
  asio::co_spawn(io, serveOnce(data + 1, size - 1, piece), asio::detached);
  io.run();
  return 0;
}
