// Runs the local HTTP service on 127.0.0.1:PORT with real printer delivery, as the agent does
// when started with -http PORT: for the end-to-end suite, the browser check and the benchmarks.
// Ends (status 1) only when the service stops.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>

#include "base/log.hpp"
#include "localhttp/server.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    tovarek::writePlain("usage: localhttp_serve PORT\n");
    return 2;
  }
  const std::int64_t port = std::strtoll(argv[1], nullptr, 10);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, tovarek::localhttp::startHTTPServer(port), boost::asio::detached);
  io.run();
  return 1;
}
