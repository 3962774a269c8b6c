// Base64 decoding beside memcpy of the same number of bytes, on texts of 1 KiB, 1 MiB and
// 256 MiB, plain and broken into 76-column CRLF lines. Rates count input bytes in both, so the
// two are directly comparable.
//
// Decoding in place spoils its input, so each timed pass starts from a fresh copy made outside
// the timing (manual time), the copy that the memcpy benchmark times. A 1 KiB text is decoded as
// a batch of copies per pass so that the clock's own cost does not count. Each decoder variant
// that this CPU can run is measured on its own as well.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/base64_bulk.hpp"

namespace {

using tovarek::base64_detail::BulkDecoder;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// A valid text of exactly `size` bytes; with `lines`, CRLF after every 76 characters. Characters
// left over at the end of an unfinished group become line feeds, which the rules skip.
std::string makeText(std::size_t size, bool lines) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(42);
  std::string text;
  text.reserve(size);
  std::size_t column = 0, characters = 0;
  while (text.size() < size) {
    if (lines && column == 76) {
      text += size - text.size() >= 2 ? "\r\n" : "\n";
      column = 0;
      continue;
    }
    text += kAlphabet[rng() & 63];
    ++column;
    ++characters;
  }
  for (std::size_t i = text.size(); characters % 4 != 0; --i) {
    if (text[i - 1] != '\r' && text[i - 1] != '\n') {
      text[i - 1] = '\n';
      --characters;
    }
  }
  return text;
}

// Enough copies of a small text per pass for the timing to dwarf the clock.
std::size_t batchFor(std::size_t size) { return size < 64 * kKiB ? 64 * kKiB / size : 1; }

const std::string& pristineText(std::size_t size, bool lines) {
  static std::map<std::pair<std::size_t, bool>, std::string> made;
  auto& text = made[{size, lines}];
  if (text.empty()) text = makeText(size, lines);
  return text;
}

struct Buffers {
  const std::string& pristine;
  std::size_t batch;
  std::vector<char> work;

  explicit Buffers(const benchmark::State& state)
      : pristine(pristineText(static_cast<std::size_t>(state.range(0)), state.range(1) != 0)),
        batch(batchFor(pristine.size())),
        work(pristine.size() * batch) {}
  std::size_t size() const { return pristine.size(); }
  std::span<char> copy(std::size_t b) { return {&work[b * size()], size()}; }
  void restore() {
    for (std::size_t b = 0; b < batch; ++b) std::memcpy(copy(b).data(), pristine.data(), size());
  }
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void bmDecode(benchmark::State& state, BulkDecoder bulk) {
  Buffers buf(state);
  for (auto _ : state) {
    buf.restore();
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t b = 0; b < buf.batch; ++b) {
      const auto r = bulk ? tovarek::base64_detail::decodeInPlaceWith(bulk, buf.copy(b))
                          : tovarek::decodeBase64InPlace(buf.copy(b));
      benchmark::DoNotOptimize(r);
      if (!r.ok()) state.SkipWithError("decoding failed");
    }
    benchmark::ClobberMemory();
    state.SetIterationTime(secondsSince(start));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size() * buf.batch));
}

void bmMemcpy(benchmark::State& state) {
  Buffers buf(state);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    buf.restore();
    benchmark::ClobberMemory();
    state.SetIterationTime(secondsSince(start));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size() * buf.batch));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Each size and layout: memcpy first, then the decoder as shipped, then every variant.
  for (const bool lines : {false, true}) {
    for (const std::size_t size : {kKiB, kMiB, 256 * kMiB}) {
      const std::string suffix = std::string(lines ? "/crlf76/" : "/plain/") + std::to_string(size);
      auto add = [&](benchmark::internal::Benchmark* b) {
        b->Args({static_cast<std::int64_t>(size), lines})->UseManualTime();
      };
      add(benchmark::RegisterBenchmark(("memcpy" + suffix).c_str(), bmMemcpy));
      add(benchmark::RegisterBenchmark(("decode" + suffix).c_str(), bmDecode, nullptr));
      for (const auto& d : tovarek::base64_detail::usableBulkDecoders()) {
        add(benchmark::RegisterBenchmark((std::string("decode_") + d.name + suffix).c_str(),
                                         bmDecode, d.decode));
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
