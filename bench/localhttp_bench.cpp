// CPU cost of one request through the whole connection (framing, routing, handler, reply) with
// no sockets: a stream in memory feeds pipelined requests and swallows the replies. The load
// script beside this file measures the service over real sockets.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <string>

#include "base/base64.hpp"
#include "localhttp/connection.hpp"
#include "localhttp/server.hpp"

namespace {

namespace asio = boost::asio;
using namespace tovarek;
using namespace tovarek::localhttp;

// Only what a served connection uses does anything.
class MemoryStream final : public net::Connection {
 public:
  // The stream keeps a view, not a copy, so the bytes must outlive it. runRequests owns them in a
  // string that stays unchanged until io.run() has returned.
  explicit MemoryStream(asio::any_io_executor ex, std::string_view input)
      : ex_(std::move(ex)), input_(input) {}

  // Hands out the next bytes, as many as fit, so one read can carry several pipelined requests or
  // end in the middle of one. Once the input is used up it reports eof, which tells the connection
  // that no further request will come.
  asio::awaitable<IoResult> readSome(asio::mutable_buffer into) override {
    if (input_.empty()) co_return IoResult{asio::error::eof, 0};
    const std::size_t n = std::min(into.size(), input_.size());
    std::memcpy(into.data(), input_.data(), n);
    input_.remove_prefix(n);
    co_return IoResult{{}, n};
  }
  asio::awaitable<IoResult> writeSome(asio::const_buffer bytes) override { return writeAll(bytes); }
  // Reports full success at once and keeps only the count, so a reply costs no copy and never
  // suspends the connection.
  asio::awaitable<IoResult> writeAll(asio::const_buffer bytes) override {
    written += bytes.size();
    co_return IoResult{{}, bytes.size()};
  }
  void cancel() override {}
  void close() override {}
  asio::any_io_executor executor() override { return ex_; }
  boost::system::error_code shutdownSend() override { return {}; }
  std::optional<platform::SendQueue> sendQueue(std::uint64_t) override { return std::nullopt; }
  std::string localEndpoint() override { return ""; }
  std::optional<std::string> remoteEndpoint() override { return std::nullopt; }

  std::size_t written = 0;

 private:
  asio::any_io_executor ex_;
  std::string_view input_;
};

asio::awaitable<job::PrintOutcome> printNothing(std::string_view, std::int64_t, std::span<char>) {
  co_return job::PrintOutcome{};
}

asio::awaitable<void> serveAll(std::string_view input, std::size_t& written) {
  // Static, so the routes are built on the first call only and later iterations do not pay for
  // them.
  static const Routes routes = makeRoutes(printNothing);
  MemoryStream stream(co_await asio::this_coro::executor, input);
  co_await serveConnection(stream, routes);
  // Assigned, not added: after the timing loop the caller holds the bytes of the last connection
  // alone.
  written = stream.written;
}

void runRequests(benchmark::State& state, const std::string& one) {
  constexpr int kPerConnection = 100;
  std::string input;
  for (int i = 0; i < kPerConnection; ++i) input += one;
  std::size_t written = 0;
  for (auto _ : state) {
    // A fresh context each time needs no restart. run() returns once the connection's coroutine
    // has finished, so the references to input and written stay valid throughout.
    asio::io_context io;
    asio::co_spawn(io, serveAll(input, written), asio::detached);
    io.run();
  }
  // One iteration is a whole connection of 100 requests, so items are requests: 50 iterations
  // count as 5000.
  state.SetItemsProcessed(state.iterations() * kPerConnection);
  state.counters["reply_bytes"] = double(written) / kPerConnection;
}

void BM_Health(benchmark::State& state) {
  runRequests(state,
              "GET /health HTTP/1.1\r\nHost: 127.0.0.1:9110\r\nUser-Agent: bench\r\n"
              "Accept: */*\r\n\r\n");
}
BENCHMARK(BM_Health);

void BM_Print1KiB(benchmark::State& state) {
  const std::string data = encodeBase64(std::string(1024, 'p'));
  // The raw literal ends with the quote that opens the data_b64 value, and the last piece closes
  // it. 1024 bytes become 1368 Base64 characters, so the body and its Content-Length come to 1412.
  const std::string body = R"({"ip":"127.0.0.1","port":9100,"data_b64":")" + data + "\"}";
  runRequests(state,
              "POST /print HTTP/1.1\r\nHost: 127.0.0.1:9110\r\nContent-Type: "
              "application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
}
BENCHMARK(BM_Print1KiB);

void BM_NotFoundWithManyFields(benchmark::State& state) {
  std::string request = "GET /nothing?a=b HTTP/1.1\r\nHost: localhost\r\n";
  for (int i = 0; i < 20; ++i) request += "X-Field-" + std::to_string(i) + ": some value\r\n";
  // The blank line that ends the header goes on last, after the 20 generated fields.
  runRequests(state, request + "\r\n");
}
BENCHMARK(BM_NotFoundWithManyFields);

}  // namespace

BENCHMARK_MAIN();
