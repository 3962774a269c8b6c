// The memory of job ids that keeps a job sent again from printing twice: what the 10,000 printed
// ids it holds cost in heap, with short ids and ids of the longest kind, and what one job's
// look-up and end cost once it is full.
//   memory   heap bytes held per remembered job (id, printer text, index), from glibc's count
//   churn    one job arriving and ending as printed, the oldest forgotten to make room

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstddef>
#include <string>

#include "job/job_ids.hpp"

namespace {

using tovarek::job::JobIdBook;

std::string idOf(std::size_t n, std::size_t width) {
  std::string s = std::to_string(n);
  return std::string(width > s.size() ? width - s.size() : 0, 'j') + s;
}

void fill(JobIdBook& book, std::size_t from, std::size_t count, std::size_t width) {
  for (std::size_t n = from; n < from + count; ++n) {
    const std::string id = idOf(n, width);
    book.arrive(id);
    book.end(id, true, {"192.168.100.200:9100", 1234});
  }
}

void BM_Memory(benchmark::State& state) {
  const std::size_t width = std::size_t(state.range(0));
  double perJob = 0;
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks;
    {
      JobIdBook book;
      fill(book, 0, JobIdBook::kPrintedLimit, width);
      perJob = double(mallinfo2().uordblks - before) / double(JobIdBook::kPrintedLimit);
      benchmark::DoNotOptimize(book);
    }
  }
  state.counters["bytes_per_job"] = perJob;
  state.counters["total_MiB"] = perJob * double(JobIdBook::kPrintedLimit) / double(1 << 20);
}
BENCHMARK(BM_Memory)->Arg(36)->Arg(256)->Unit(benchmark::kMillisecond);

void BM_Churn(benchmark::State& state) {
  const std::size_t width = std::size_t(state.range(0));
  JobIdBook book;
  fill(book, 0, JobIdBook::kPrintedLimit, width);
  std::size_t n = JobIdBook::kPrintedLimit;
  for (auto _ : state) {
    const std::string id = idOf(n++, width);
    benchmark::DoNotOptimize(book.arrive(id));
    book.end(id, true, {"192.168.100.200:9100", 1234});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Churn)->Arg(36)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
