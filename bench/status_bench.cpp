// What the status view costs: the decoded length that each job's text is measured for before its
// delivery (64 MiB of Base64, plain and in 76-column CRLF lines; rates count input bytes, to set
// beside base64_bench's decoding of the same texts), and rendering /status from a full board
// (100 recent jobs, 256 printers) as JSON and as the page.

#include <benchmark/benchmark.h>

#include <string>

#include "status/board.hpp"
#include "status/job_ends.hpp"

namespace {

using namespace tovarek;

std::string base64Text(std::size_t size, bool lines) {
  std::string text;
  text.reserve(size + size / 38);
  std::size_t column = 0;
  while (text.size() < size) {
    text += "QUJD";
    column += 4;
    if (lines && column == 76) {
      text += "\r\n";
      column = 0;
    }
  }
  return text;
}

void BM_DecodedLength(benchmark::State& state) {
  const std::string text = base64Text(std::size_t(64) << 20, state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(status::decodedLength(text));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_DecodedLength)->Arg(0)->Arg(1)->ArgName("lines")->Unit(benchmark::kMillisecond);

status::Board fullBoard() {
  status::Board board({"0.2.0", "wss://print.example.com/agent/ws", 4242, {}});
  board.connected();
  for (int i = 0; i < 400; ++i) {
    job::JobEnd end;
    end.printer = "192.168.1." + std::to_string(i % 300) + ":9100";
    end.bytes = 1234;
    end.ok = i % 7 != 0;
    if (!end.ok) end.error = "dial tcp " + end.printer + ": i/o timeout";
    end.jobId = "job-" + std::to_string(i);
    board.jobEnded(end);
  }
  return board;
}

void BM_StatusJson(benchmark::State& state) {
  const status::Board board = fullBoard();
  std::size_t size = 0;
  for (auto _ : state) size = board.json().size();
  state.counters["bytes"] = double(size);
}
BENCHMARK(BM_StatusJson)->Unit(benchmark::kMicrosecond);

void BM_StatusPage(benchmark::State& state) {
  const status::Board board = fullBoard();
  std::size_t size = 0;
  for (auto _ : state) size = board.html().size();
  state.counters["bytes"] = double(size);
}
BENCHMARK(BM_StatusPage)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
