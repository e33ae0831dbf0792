// Many threads against one source, the way the driver uses it: transfers ordered per account by
// stand-in row locks, readers that hold a snapshot across trimming, and trimming that runs right
// up to the present.
#include "pkg/ssot/ssot.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int kAccounts = 16;
constexpr int64_t kInitial = 1000;
constexpr int64_t kTotal = kAccounts * kInitial;

// Stands in for the server: row locks order the commits of each account, as the transfers' own
// locks do, and the commit point lets a snapshot see a transfer whole or not at all.
struct FakeServer {
  std::vector<std::mutex> rowLocks = std::vector<std::mutex>(kAccounts);
  std::shared_mutex commitPoint;
  std::atomic<int64_t> clock{0};  // commit timestamps 1, 2, 3, ...

  // A timestamp at or below which every commit has been recorded.
  int64_t Snapshot() {
    std::unique_lock lock(commitPoint);
    return clock.load();
  }
};

// The first failure any thread saw, for the report.
struct Failures {
  std::mutex mu;
  std::string first;
  std::atomic<int> count{0};
  void Add(std::string what) {
    if (count.fetch_add(1) == 0) {
      std::lock_guard lock(mu);
      first = std::move(what);
    }
  }
};

// Moves money between random accounts for as long as keepGoing(transfers done so far) says.
template <class KeepGoing>
void Writer(ssot::Source& s, FakeServer& server, Failures& failures, int seed, KeepGoing keepGoing) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, kAccounts - 1);
  std::uniform_int_distribution<int64_t> amount(-5, 10);
  for (int i = 0; keepGoing(i); ++i) {
    const int src = pick(rng);
    int dst = pick(rng);
    if (dst == src) dst = (dst + 1) % kAccounts;
    std::scoped_lock rows(server.rowLocks[std::min(src, dst)], server.rowLocks[std::max(src, dst)]);
    std::shared_lock commit(server.commitPoint);
    const int64_t ts = server.clock.fetch_add(1) + 1;
    if (errors::Error err = s.Transfer(src, dst, amount(rng), ts)) {
      failures.Add("transfer: " + err.Message());
    }
  }
}

// At `end`, after every transfer: the bank's total, and two versions for each of the `end` moves.
void ExpectWholeAt(ssot::Source& s, int64_t end) {
  int64_t balances = 0, versions = 0;
  for (int id = 0; id < kAccounts; ++id) {
    auto rec = s.Query(id, end);
    ASSERT_TRUE(rec) << rec.error().Message();
    balances += rec->Balance;
    versions += rec->Version;
  }
  EXPECT_EQ(balances, kTotal);
  EXPECT_EQ(versions, 2 * end);
}

TEST(SsotConcurrency, EveryPinnedSnapshotAddsUpWhileTransfersAndTrimmingRun) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 3;
  constexpr int kMinTransfersPerWriter = 4000;
  // Enough snapshots read across trimming to mean something, however the threads get scheduled.
  constexpr int64_t kMinViews = 300;
  auto s = ssot::NewMemSsot(std::vector<ssot::Record>(kAccounts, {kInitial, 0}));
  FakeServer server;
  Failures failures;
  std::atomic<bool> writersDone{false};
  std::atomic<int64_t> views{0}, gcs{0};

  std::vector<std::jthread> others;
  for (int r = 0; r < kReaders; ++r) {
    others.emplace_back([&] {
      std::vector<int64_t> lastVersion(kAccounts, 0);
      while (!writersDone.load()) {
        const int64_t ts = server.Snapshot();
        auto pin = s->Pin(ts);
        if (!pin) continue;  // trimming got there first; a fresh snapshot will do
        // Let trimming pass over the snapshot before reading it: only the pin can save it now.
        const int64_t gcsAtPin = gcs.load();
        while (gcs.load() < gcsAtPin + 2 && !writersDone.load()) std::this_thread::yield();
        int64_t balances = 0, versions = 0;
        for (int id = 0; id < kAccounts; ++id) {
          auto rec = s->Query(id, ts);
          if (!rec) {
            failures.Add("query at pinned ts " + std::to_string(ts) + ": " + rec.error().Message());
            return;
          }
          balances += rec->Balance;
          versions += rec->Version;
          if (rec->Version < lastVersion[id]) failures.Add("account history went back");
          lastVersion[id] = rec->Version;
        }
        // Every commit up to ts is in the view, and each raised two versions.
        if (balances != kTotal) failures.Add("sum " + std::to_string(balances) + " at " + std::to_string(ts));
        if (versions != 2 * ts) failures.Add("versions " + std::to_string(versions) + " at " + std::to_string(ts));
        // What a pinned snapshot saw does not change under trimming.
        auto again = s->Query(0, ts);
        if (!again || again->Version != lastVersion[0]) failures.Add("pinned view of account 0 changed");
        views.fetch_add(1);
      }
    });
  }
  others.emplace_back([&] {
    while (!writersDone.load()) {
      // Trim right up to the present: only the readers' pins keep their snapshots answerable.
      if (errors::Error err = s->GC(server.clock.load())) failures.Add("gc: " + err.Message());
      gcs.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        Writer(*s, server, failures, w + 1, [&](int done) {
          if (done < kMinTransfersPerWriter) return true;
          return views.load() < kMinViews && failures.count.load() == 0;
        });
      });
    }
  }
  writersDone.store(true);
  others.clear();

  EXPECT_EQ(failures.count.load(), 0) << failures.first;
  EXPECT_GT(views.load(), 0);
  EXPECT_GT(gcs.load(), 0);
  const int64_t end = server.clock.load();
  ASSERT_GE(end, int64_t{kWriters} * kMinTransfersPerWriter);
  ExpectWholeAt(*s, end);
}

TEST(SsotConcurrency, HistoryOffEndsInTheSameState) {
  constexpr int kWriters = 4;
  constexpr int kTransfersPerWriter = 4000;
  auto s = ssot::NewMemSsot(std::vector<ssot::Record>(kAccounts, {kInitial, 0}),
                            ssot::Options{.keepHistory = false});
  FakeServer server;
  Failures failures;
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        Writer(*s, server, failures, w + 1, [](int done) { return done < kTransfersPerWriter; });
      });
    }
    // The newest state is answerable at any moment.
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const int64_t ts = server.Snapshot();
        for (int id = 0; id < kAccounts; ++id) {
          auto rec = s->Query(id, ts + int64_t{kWriters} * kTransfersPerWriter);
          if (!rec) failures.Add("query of the newest state: " + rec.error().Message());
        }
      }
    });
  }
  EXPECT_EQ(failures.count.load(), 0) << failures.first;
  const int64_t end = server.clock.load();
  ExpectWholeAt(*s, end);
}

}  // namespace
