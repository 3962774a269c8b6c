// rawPrint end to end on loopback: decode in place, connect, write every byte, close, against a
// printer that reads and discards on a thread of its own. Rates count decoded bytes.
//
// Small jobs back to back, as the back-end link delivers them (one at a time), to a printer that
// closes its side as soon as the job has ended and to one that keeps its side open until the
// agent's next job arrives: what the end of a delivery costs each job.
//
// And what a large job does to everything else on the event loop: a ticker due every 5 ms runs
// beside the delivery on the same loop, and the counter is the worst lateness of any tick, which
// is how long a heartbeat or a /health request would have waited. inline_decode_ms is what the
// decode alone takes, the wait that decoding on the loop itself would cause.
//
// And what a printer that floods the connection costs: it reads a 4 MiB job at 8 MiB/s and sends
// back all the while. CPU time is the agent's event loop; without a bound on the back-channel
// (the first variant) it spends most of the job reading and dropping the flood.
//
// Each job logs two lines: run with 2>/dev/null.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "delivery/raw_print.hpp"
#include "delivery/raw_print_detail.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMiB = 1 << 20;

class DiscardingPrinter {
 public:
  // `keepOpen`: a connection whose job has ended stays open until the next one is accepted.
  // `readPerSecond`: reads no faster (0: as fast as it can). `floods`: sends back until the
  // job's end.
  explicit DiscardingPrinter(bool keepOpen = false, std::size_t readPerSecond = 0,
                             bool floods = false)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        keepOpen_(keepOpen),
        readPerSecond_(readPerSecond),
        floods_(floods) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DiscardingPrinter() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, peer] = co_await acceptor_.async_accept(kAwait);
      if (ec) co_return;
      if (held_) held_->close(ec);
      held_.reset();
      asio::co_spawn(io_, drain(std::move(peer)), asio::detached);
    }
  }
  asio::awaitable<void> drain(tcp::socket peer) {
    std::vector<char> buf(readPerSecond_ > 0 ? 64 << 10 : kMiB);
    auto ended = std::make_shared<bool>(false);
    if (floods_) asio::co_spawn(io_, flood(peer, ended), asio::detached);
    asio::steady_timer pace(io_);
    const auto start = Clock::now();
    std::size_t taken = 0;
    for (;;) {
      auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), kAwait);
      taken += n;
      if (!ec) {
        if (readPerSecond_ > 0) {
          pace.expires_at(start + std::chrono::microseconds(taken * 1'000'000 / readPerSecond_));
          co_await pace.async_wait(kAwait);
        }
        continue;
      }
      *ended = true;
      if (keepOpen_ && ec == asio::error::eof) held_.emplace(std::move(peer));
      co_return;
    }
  }
  // Until the job has ended or the connection fails.
  asio::awaitable<void> flood(tcp::socket& peer, std::shared_ptr<bool> ended) {
    const std::vector<char> block(64 << 10, 'x');
    while (!*ended) {
      auto [ec, n] = co_await peer.async_write_some(asio::buffer(block), kAwait);
      if (ec) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  bool keepOpen_;
  std::size_t readPerSecond_;
  bool floods_;
  std::optional<tcp::socket> held_;
  std::thread thread_;
};

std::string base64Of(std::size_t size) {
  std::mt19937 gen(42);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(gen());
  return tovarek::encodeBase64(bytes);
}

void BM_RawPrint(benchmark::State& state) {
  const auto size = std::size_t(state.range(0));
  const std::string text = base64Of(size);
  std::string work;
  DiscardingPrinter printer;
  asio::io_context io;
  for (auto _ : state) {
    state.PauseTiming();
    work = text;  // decoding in place spoils it
    state.ResumeTiming();
    asio::co_spawn(io, tovarek::delivery::rawPrint("127.0.0.1", printer.port(), work),
                   asio::detached);
    io.run();
    io.restart();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * size));
}
BENCHMARK(BM_RawPrint)
    ->Arg(64 << 10)
    ->Arg(1 * kMiB)
    ->Arg(16 * kMiB)
    ->Arg(128 * kMiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 1 KiB jobs one after another; items per second is jobs per second.
void BM_SmallJobs(benchmark::State& state) {
  const bool keepOpen = state.range(0) != 0;
  const std::string text = base64Of(1024);
  std::string work;
  DiscardingPrinter printer(keepOpen);
  asio::io_context io;
  for (auto _ : state) {
    work = text;
    asio::co_spawn(io, tovarek::delivery::rawPrint("127.0.0.1", printer.port(), work),
                   asio::detached);
    io.run();
    io.restart();
  }
  state.SetLabel(keepOpen ? "printer keeps its side open" : "printer closes at the job's end");
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_SmallJobs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg 0: the back-channel read as fast as it comes, as before it had a bound; 1: the product's
// bound.
void BM_FloodingPrinter(benchmark::State& state) {
  const bool bounded = state.range(0) != 0;
  const std::size_t size = 4 * kMiB;
  const std::string text = base64Of(size);
  std::string work;
  DiscardingPrinter printer(false, 8 * kMiB, true);
  tovarek::delivery::raw_print_detail::Limits limits;
  if (!bounded) limits.backChannel.perSecond = 0;
  asio::io_context io;
  for (auto _ : state) {
    state.PauseTiming();
    work = text;
    state.ResumeTiming();
    asio::co_spawn(
        io,
        tovarek::delivery::raw_print_detail::rawPrint("127.0.0.1", printer.port(), work, limits),
        asio::detached);
    io.run();
    io.restart();
  }
  state.SetLabel(bounded ? "back-channel bounded" : "back-channel unbounded");
  state.SetBytesProcessed(std::int64_t(state.iterations() * size));
}
BENCHMARK(BM_FloodingPrinter)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LoopDuringLargeJob(benchmark::State& state) {
  const auto size = std::size_t(state.range(0));
  const std::string text = base64Of(size);
  std::string work = text;
  const auto decodeStart = Clock::now();
  tovarek::decodeBase64InPlace(work);
  const auto inlineDecode = Clock::now() - decodeStart;

  DiscardingPrinter printer;
  asio::io_context io;
  Clock::duration worst{};
  for (auto _ : state) {
    state.PauseTiming();
    work = text;
    state.ResumeTiming();
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await tovarek::delivery::rawPrint("127.0.0.1", printer.port(), work);
          done = true;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer tick(io);
          auto due = Clock::now();
          while (!done) {
            due += 5ms;
            tick.expires_at(due);
            co_await tick.async_wait(kAwait);
            worst = std::max(worst, Clock::now() - due);
          }
        },
        asio::detached);
    io.run();
    io.restart();
  }
  using Ms = std::chrono::duration<double, std::milli>;
  state.counters["worst_tick_late_ms"] = Ms(worst).count();
  state.counters["inline_decode_ms"] = Ms(inlineDecode).count();
  state.SetBytesProcessed(std::int64_t(state.iterations() * size));
}
BENCHMARK(BM_LoopDuringLargeJob)
    ->Arg(200 * kMiB)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
