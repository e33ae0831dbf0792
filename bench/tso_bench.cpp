// Next() against its floors: a bare atomic add (what the source cannot beat) and one wall-clock
// read (which it does on every call).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>

#include "pkg/transfer/core/tso.h"

namespace {

void BM_AtomicFetchAdd(benchmark::State& state) {
  static std::atomic<int64_t> counter{0};
  for (auto _ : state) benchmark::DoNotOptimize(counter.fetch_add(64) + 64);
}
BENCHMARK(BM_AtomicFetchAdd)->Threads(1)->Threads(2);

void BM_WallClockRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::system_clock::now());
}
BENCHMARK(BM_WallClockRead)->Threads(1)->Threads(2);

void BM_TsoNext(benchmark::State& state) {
  // One source for all threads, as in the driver.
  static const std::shared_ptr<transfer::TSO> tso = transfer::NewTSO();
  for (auto _ : state) benchmark::DoNotOptimize(tso->Next());
}
BENCHMARK(BM_TsoNext)->Threads(1)->Threads(2);

}  // namespace
