// A 256 MiB print job read into its record, beside memcpy of the same number of bytes: the
// reader should run near memory speed, since its Base64 text is only scanned, never copied.
//   document        the WebSocket path: one whole message
//   first value     the HTTP path: the scanner fed 64 KiB pieces, then the record decoded
//   escaped         the data with every '/' written as "\/", as some encoders do by default: the
//                   text is decoded where it lies, moving most of its bytes once
//   replaced        one byte that is not UTF-8 at the end of the data: the text is decoded into
//                   a block of its own (one copy into fresh memory)

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "job/records.hpp"

namespace {

using namespace tovarek;

using job::PrintJob;
constexpr const auto& kPrintJob = job::kPrintJobFields;

constexpr std::size_t kMessageSize = std::size_t{256} << 20;

std::string makeMessage(bool escapeSlashes, std::string_view dataEnd) {
  const std::string head = R"({"printer_ip":"10.0.0.7","printer_port":9100,"data_base64":")";
  const std::string tail = std::string(dataEnd) + "\"}";
  std::string m;
  m.reserve(kMessageSize);
  m += head;
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; m.size() + 2 <= kMessageSize - tail.size(); ++i) {
    const char c = alphabet[i % 64];
    if (c == '/' && escapeSlashes) m += '\\';
    m += c;
  }
  m.resize(kMessageSize - tail.size(), 'A');
  m += tail;
  return m;
}

std::string& plainMessage() {
  static std::string m = makeMessage(false, "");
  return m;
}

void BM_Document(benchmark::State& state) {
  std::string& m = plainMessage();
  for (auto _ : state) {
    PrintJob job;
    if (!json::decodeDocument(std::span<char>(m), job, kPrintJob)) state.SkipWithError("failed");
    benchmark::DoNotOptimize(job.DataBase64.bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}

void BM_FirstValue(benchmark::State& state) {
  std::string& m = plainMessage();
  const std::string_view all(m);
  constexpr std::size_t kPiece = 64 << 10;
  for (auto _ : state) {
    json::FirstValueScanner scanner;
    for (std::size_t at = 0; at < all.size(); at += kPiece) scanner.feed(all.substr(at, kPiece));
    PrintJob job;
    if (scanner.finish() != json::FirstValueScanner::Step::Done ||
        !json::decodeDocument(std::span<char>(m).first(scanner.valueEnd()), job, kPrintJob)) {
      state.SkipWithError("failed");
    }
    benchmark::DoNotOptimize(job.DataBase64.bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}

// Decoding in place rewrites the input, so each round starts from a fresh copy of it, made
// outside the timing.
void decodeCopies(benchmark::State& state, const std::string& message) {
  std::string m;
  for (auto _ : state) {
    state.PauseTiming();
    m = message;
    state.ResumeTiming();
    PrintJob job;
    if (!json::decodeDocument(std::span<char>(m), job, kPrintJob)) state.SkipWithError("failed");
    benchmark::DoNotOptimize(job.DataBase64.bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}

void BM_Escaped(benchmark::State& state) { decodeCopies(state, makeMessage(true, "")); }
void BM_Replaced(benchmark::State& state) { decodeCopies(state, makeMessage(false, "\xff")); }

void BM_Memcpy(benchmark::State& state) {
  const std::string& m = plainMessage();
  std::string copy(m.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), m.data(), m.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Document)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstValue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Escaped)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Replaced)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
