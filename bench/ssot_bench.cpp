// The source of truth on its hot paths: recording a transfer, a query near the newest end of a
// long history (what balance checks ask), trimming a long history, and the memory one recorded
// history entry costs.
#include <malloc.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "pkg/ssot/ssot.h"

namespace {

constexpr int64_t kAccounts = 1000;

std::shared_ptr<ssot::Source> Fresh(int64_t accounts, bool keepHistory = true) {
  return ssot::NewMemSsot(std::vector<ssot::Record>(accounts, {1000, 0}),
                          ssot::Options{.keepHistory = keepHistory});
}

// Transfers between random pairs at commit timestamps 1..n.
void RecordRandomTransfers(ssot::Source& s, int64_t accounts, int64_t n) {
  std::mt19937_64 rng(1);
  std::uniform_int_distribution<int64_t> pick(0, accounts - 1);
  for (int64_t ts = 1; ts <= n; ++ts) {
    const int64_t src = pick(rng);
    int64_t dst = pick(rng);
    if (dst == src) dst = (dst + 1) % accounts;
    if (s.Transfer(src, dst, 1, ts)) std::abort();
  }
}

void BM_Transfer(benchmark::State& state) {
  const bool keepHistory = state.range(0) != 0;
  auto s = Fresh(kAccounts, keepHistory);
  std::mt19937_64 rng(1);
  std::uniform_int_distribution<int64_t> pick(0, kAccounts - 1);
  int64_t ts = 0;
  for (auto _ : state) {
    const int64_t src = pick(rng);
    int64_t dst = pick(rng);
    if (dst == src) dst = (dst + 1) % kAccounts;
    benchmark::DoNotOptimize(s->Transfer(src, dst, 1, ++ts));
  }
  state.SetLabel(keepHistory ? "history on" : "history off");
}
// With history on every call keeps two entries, so the count is fixed to keep memory in bounds.
BENCHMARK(BM_Transfer)->Arg(1)->Iterations(2'000'000);
BENCHMARK(BM_Transfer)->Arg(0);

// Account 0 with a history of n entries at timestamps 0..n-1, shared by the benchmark's threads.
std::shared_ptr<ssot::Source> LongHistory(int64_t n) {
  static std::mutex mu;
  static std::map<int64_t, std::shared_ptr<ssot::Source>> cache;
  std::lock_guard lock(mu);
  auto& s = cache[n];
  if (!s) {
    s = Fresh(2);
    for (int64_t ts = 1; ts < n; ++ts) {
      if (s->Transfer(0, 1, 1, ts)) std::abort();
    }
  }
  return s;
}

// Range 0: the length of the history; range 1: how many entries back from the newest the
// queried timestamp lies.
void BM_QueryNearNewest(benchmark::State& state) {
  const int64_t n = state.range(0);
  const int64_t back = state.range(1);
  auto s = LongHistory(n);
  const int64_t ts = n - 1 - back;
  for (auto _ : state) benchmark::DoNotOptimize(s->Query(0, ts));
}
BENCHMARK(BM_QueryNearNewest)
    ->ArgsProduct({{1 << 20}, {0, 16, 1024, (1 << 20) - 1}})
    ->Threads(1)
    ->Threads(2);

// Range 0: entries per account (1,000 accounts); range 1: the per-mille of each history that the
// trimming drops.
void BM_GC(benchmark::State& state) {
  const int64_t perAccount = state.range(0);
  const int64_t dropPerMille = state.range(1);
  const int64_t transfers = kAccounts * perAccount / 2;
  const int64_t safeTs = transfers * dropPerMille / 1000;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = Fresh(kAccounts);
    RecordRandomTransfers(*s, kAccounts, transfers);
    state.ResumeTiming();
    benchmark::DoNotOptimize(s->GC(safeTs));
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.counters["entries"] = double(transfers * 2);
}
// Rebuilding the history dwarfs a cheap trimming, so the count is fixed rather than grown until
// the timed part adds up.
BENCHMARK(BM_GC)->ArgsProduct({{1000}, {0, 500, 1000}})->Iterations(10)->Unit(benchmark::kMillisecond);

// Heap bytes in use, counting the large blocks malloc hands out by mmap as well.
double HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return double(m.uordblks) + double(m.hblkhd);
}

// Heap bytes per recorded history entry after 1,000,000 transfers (two entries each).
void BM_HistoryBytesPerEntry(benchmark::State& state) {
  const int64_t accounts = state.range(0);
  constexpr int64_t kTransfers = 1'000'000;
  for (auto _ : state) {
    const double before = HeapInUse();
    auto s = Fresh(accounts);
    const double seeded = HeapInUse();
    RecordRandomTransfers(*s, accounts, kTransfers);
    const double after = HeapInUse();
    state.counters["bytes_per_entry"] = (after - seeded) / double(2 * kTransfers);
    state.counters["bytes_per_account"] = (seeded - before) / double(accounts);
  }
}
BENCHMARK(BM_HistoryBytesPerEntry)->Arg(10)->Arg(1000)->Arg(100'000)->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
