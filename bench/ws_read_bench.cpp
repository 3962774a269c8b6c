// Receiving one 256 MiB binary message over loopback through the WebSocket reader, beside reading
// the same bytes from a plain TCP socket in the same run:
//   BM_WsReadMessage        the client's readMessage() over the plain back-end stream
//   BM_PlainSocketIntoOne   async_read_some into one fresh buffer of the message's size
//   BM_PlainSocketReused    async_read_some into one reused 1 MiB buffer (the socket alone)
// Counters: peak_ratio is the peak growth of resident memory during the read divided by the
// message size (Linux: VmHWM after resetting it through /proc/self/clear_refs).
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/ws/client.hpp"
#include "net/tcp_stream.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessage = std::size_t(256) << 20;
constexpr std::size_t kChunk = std::size_t(1) << 20;

// Resident memory now and at its peak, in bytes.
long statusBytes(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size())) * 1024;
  }
  return 0;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Writes `header` and then kMessage bytes from a 1 MiB pattern, from a thread of its own, so the
// sender holds no copy of the message.
std::thread startSender(std::uint16_t port, std::string header) {
  return std::thread([port, header] {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    std::vector<char> chunk(kChunk);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = char(i * 131 + 7);
    asio::write(s, asio::buffer(header));
    for (std::size_t sent = 0; sent < kMessage; sent += kChunk) asio::write(s, asio::buffer(chunk));
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
    char sink[16];
    s.read_some(asio::buffer(sink), ignored);  // until the reader is done
  });
}

std::string binaryFrameHeader(std::uint64_t n) {
  std::string h = {char(0x82), char(127)};
  for (int i = 7; i >= 0; --i) h += char((n >> (8 * i)) & 0xFF);
  return h;
}

template <class Read>
void measure(benchmark::State& state, const std::string& header, Read read) {
  double peakRatio = 0;
  for (auto _ : state) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::thread sender = startSender(acceptor.local_endpoint().port(), header);
    tcp::socket socket = acceptor.accept();
    const long before = statusBytes("VmRSS");
    resetPeak();
    const auto start = Clock::now();
    std::size_t got = 0;
    asio::co_spawn(io, read(std::move(socket), got), asio::detached);
    io.run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    peakRatio = double(statusBytes("VmHWM") - before) / double(kMessage);
    sender.join();
    if (got != kMessage) {
      state.SkipWithError("short read");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kMessage));
  state.counters["peak_ratio"] = peakRatio;
}

void BM_WsReadMessage(benchmark::State& state) {
  measure(state, binaryFrameHeader(kMessage),
          [](tcp::socket socket, std::size_t& got) -> asio::awaitable<void> {
            auto conn = std::make_shared<tovarek::ws::Connection>(
                std::make_unique<tovarek::net::TcpStream>(std::move(socket)), "", "", false,
                std::string());
            auto m = co_await conn->readMessage();
            if (m) got = m->bytes.size();
            benchmark::DoNotOptimize(m);
          });
}

void BM_PlainSocketIntoOne(benchmark::State& state) {
  measure(state, "", [](tcp::socket socket, std::size_t& got) -> asio::awaitable<void> {
    std::unique_ptr<char[]> buf(new char[kMessage]);  // not touched before the read, as ours
    while (got < kMessage) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf.get() + got, kMessage - got),
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      got += n;
    }
    benchmark::DoNotOptimize(buf.get());
  });
}

void BM_PlainSocketReused(benchmark::State& state) {
  measure(state, "", [](tcp::socket socket, std::size_t& got) -> asio::awaitable<void> {
    std::vector<char> buf(kChunk);
    while (got < kMessage) {
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      got += n;
    }
    benchmark::DoNotOptimize(buf.data());
  });
}

BENCHMARK(BM_WsReadMessage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainSocketIntoOne)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PlainSocketReused)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
