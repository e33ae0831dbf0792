#include "pkg/ssot/ssot.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using ssot::Record;

// The record a query returned, or its error text.
std::string Show(const errors::Result<Record>& r) {
  if (!r) return "error: " + r.error().Message();
  return std::to_string(r->Balance) + "/v" + std::to_string(r->Version);
}

// Two accounts of 100 whose account 0 has entries at 0, 10, 20, 30, 40, with balance 100 - k and
// version k at the k-th entry, so a result names its entry.
std::shared_ptr<ssot::Source> FiveEntries() {
  auto s = ssot::NewMemSsot({{100, 0}, {100, 0}});
  for (int64_t ts = 10; ts <= 40; ts += 10) EXPECT_FALSE(s->Transfer(0, 1, 1, ts));
  return s;
}

TEST(Ssot, FreshSourceAnswersWithSeedThenRecordsATransfer) {
  auto s = ssot::NewMemSsot({{100, 7}, {100, 9}});
  EXPECT_EQ(Show(s->Query(0, 0)), "100/v7");
  ASSERT_FALSE(s->Transfer(0, 1, 5, 1000));
  const struct {
    int64_t id, ts;
    const char* want;
  } cases[] = {
      {0, 0, "100/v7"},  {0, 999, "100/v7"},  {0, 1000, "95/v8"},  {0, 5000, "95/v8"},
      {1, 999, "100/v9"}, {1, 1000, "105/v10"}, {1, 5000, "105/v10"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(s->Query(c.id, c.ts)), c.want) << c.id << "@" << c.ts;
}

TEST(Ssot, AmountMovesFromSrcToDstWhicheverIdIsLower) {
  const struct {
    int64_t src, dst, amount;
    const char* want0;
    const char* want1;
  } cases[] = {
      {0, 1, 5, "95/v1", "105/v1"},
      {1, 0, 5, "105/v1", "95/v1"},
      {0, 1, -5, "105/v1", "95/v1"},
      {1, 0, 0, "100/v1", "100/v1"},
  };
  for (const auto& c : cases) {
    auto s = ssot::NewMemSsot({{100, 0}, {100, 0}});
    ASSERT_FALSE(s->Transfer(c.src, c.dst, c.amount, 1000));
    EXPECT_EQ(Show(s->Query(0, 1000)), c.want0) << c.src << "->" << c.dst << " " << c.amount;
    EXPECT_EQ(Show(s->Query(1, 1000)), c.want1) << c.src << "->" << c.dst << " " << c.amount;
  }
}

TEST(Ssot, CommitTimestampMustRisePerAccountAndARefusalRecordsNothing) {
  const struct {
    const char* name;
    int64_t src, dst, commitTs;
    const char* want;
  } cases[] = {
      {"same ts, both accounts recorded", 1, 2, 1000, "unexpected commitTs 1000 > 1000"},
      {"older ts, both accounts recorded", 2, 1, 900, "unexpected commitTs 900 > 1000"},
      {"older ts on the higher id only", 0, 2, 900, "unexpected commitTs 900 > 1000"},
      {"same ts on the higher id only, src above dst", 2, 0, 1000, "unexpected commitTs 1000 > 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Accounts 1 and 2 are at 1000, account 0 still at its seed.
    auto s = ssot::NewMemSsot({{100, 0}, {100, 0}, {100, 0}});
    ASSERT_FALSE(s->Transfer(1, 2, 5, 1000));
    errors::Error err = s->Transfer(c.src, c.dst, 1, c.commitTs);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    // Nothing of the refused move is visible, on either side.
    EXPECT_EQ(Show(s->Query(0, 5000)), "100/v0");
    EXPECT_EQ(Show(s->Query(1, 5000)), "95/v1");
    EXPECT_EQ(Show(s->Query(2, 5000)), "105/v1");
    // The accounts still take a later move.
    EXPECT_FALSE(s->Transfer(c.src, c.dst, 1, 1001));
  }
}

TEST(Ssot, QueryFindsTheNewestEntryAtOrBeforeTs) {
  auto s = FiveEntries();
  const struct {
    int64_t ts;
    const char* want;
  } cases[] = {
      {-1, "error: ts too old"}, {0, "100/v0"}, {5, "100/v0"}, {9, "100/v0"}, {10, "99/v1"},
      {15, "99/v1"},  {20, "98/v2"}, {39, "97/v3"}, {40, "96/v4"}, {1'000'000, "96/v4"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(s->Query(0, c.ts)), c.want) << "ts " << c.ts;
}

// The doubling probe must hand the binary search a range that holds the answer for every length
// of history and every distance from the end, across the power-of-two boundaries.
TEST(Ssot, QueryAgreesWithALinearScanForEveryHistoryLength) {
  for (int64_t n = 1; n <= 70; ++n) {
    auto s = ssot::NewMemSsot({{0, 0}, {0, 0}});
    for (int64_t k = 1; k < n; ++k) ASSERT_FALSE(s->Transfer(1, 0, 1, 10 * k));
    // Entry k sits at ts 10k with balance k.
    for (int64_t ts = 0; ts <= 10 * n + 10; ++ts) {
      const int64_t want = std::min(ts / 10, n - 1);
      auto got = s->Query(0, ts);
      ASSERT_TRUE(got) << "n " << n << " ts " << ts << ": " << got.error().Message();
      ASSERT_EQ(got->Balance, want) << "n " << n << " ts " << ts;
    }
  }
}

TEST(Ssot, GcKeepsTheNewestEntryAtOrBeforeSafeTsAndRefusesOlderQueries) {
  auto s = FiveEntries();
  ASSERT_FALSE(s->GC(25));
  const struct {
    int64_t ts;
    const char* want;
  } cases[] = {
      {0, "error: ts too old"}, {24, "error: ts too old"}, {25, "98/v2"},
      {29, "98/v2"},            {30, "97/v3"},             {40, "96/v4"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(s->Query(0, c.ts)), c.want) << "ts " << c.ts;
  // The other account, whose entries sit at the same timestamps, is trimmed the same way.
  EXPECT_EQ(Show(s->Query(1, 25)), "102/v2");
  // Recording goes on after trimming.
  ASSERT_FALSE(s->Transfer(0, 1, 1, 50));
  EXPECT_EQ(Show(s->Query(0, 45)), "96/v4");
  EXPECT_EQ(Show(s->Query(0, 50)), "95/v5");
}

TEST(Ssot, GcBelowEverythingButTheFirstEntryKeepsTheWholeHistory) {
  for (int64_t safeTs : {0, 5, 9}) {
    auto s = FiveEntries();
    ASSERT_FALSE(s->GC(safeTs));
    EXPECT_EQ(Show(s->Query(0, safeTs)), "100/v0") << safeTs;
    EXPECT_EQ(Show(s->Query(0, 10)), "99/v1") << safeTs;
    EXPECT_EQ(Show(s->Query(0, 40)), "96/v4") << safeTs;
  }
}

TEST(Ssot, GcPastTheNewestEntryKeepsItAnswerable) {
  auto s = FiveEntries();
  ASSERT_FALSE(s->GC(1000));
  EXPECT_EQ(Show(s->Query(0, 999)), "error: ts too old");
  EXPECT_EQ(Show(s->Query(0, 1000)), "96/v4");
  EXPECT_EQ(Show(s->Query(1, 1000)), "104/v4");
  EXPECT_EQ(s->Transfer(0, 1, 1, 40).Message(), "unexpected commitTs 40 > 40");
}

TEST(Ssot, TsTooOldIsOneRecognisableError) {
  auto s = FiveEntries();
  ASSERT_FALSE(s->GC(25));
  auto r = s->Query(0, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ssot::TsTooOld()));
}

TEST(Ssot, AccountIdsOutsideTheSeedAreRefusedWithAClearError) {
  auto s = ssot::NewMemSsot({{100, 0}, {100, 0}});
  const int64_t big = int64_t{1} << 32;  // would alias account 0 if narrowed to 32 bits
  const struct {
    int64_t id;
    const char* want;
  } queries[] = {
      {-1, "account -1 out of range [0, 2)"},
      {2, "account 2 out of range [0, 2)"},
      {big, "account 4294967296 out of range [0, 2)"},
  };
  for (const auto& c : queries) EXPECT_EQ(Show(s->Query(c.id, 10)), std::string("error: ") + c.want);

  const struct {
    int64_t src, dst;
    const char* want;
  } transfers[] = {
      {0, 2, "account 2 out of range [0, 2)"},
      {-1, 1, "account -1 out of range [0, 2)"},
      {big, 1, "account 4294967296 out of range [0, 2)"},
      {1, 1, "transfer from account 1 to itself"},
  };
  for (const auto& c : transfers) {
    EXPECT_EQ(s->Transfer(c.src, c.dst, 1, 10).Message(), c.want) << c.src << "->" << c.dst;
  }
  EXPECT_EQ(Show(s->Query(0, 10)), "100/v0");
  EXPECT_EQ(Show(s->Query(1, 10)), "100/v0");

  auto empty = ssot::NewMemSsot({});
  EXPECT_EQ(Show(empty->Query(0, 0)), "error: account 0 out of range [0, 0)");
  EXPECT_FALSE(empty->GC(100));
}

TEST(Ssot, ArithmeticOverflowIsRefusedNotWrapped) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    const char* name;
    Record a0, a1;
    int64_t amount;
    const char* want;
  } cases[] = {
      {"balance up", {0, 0}, {kMax, 0}, 1, "balance or version of account 1 overflows"},
      {"balance down", {kMin, 0}, {0, 0}, 1, "balance or version of account 0 overflows"},
      {"version", {0, 0}, {0, kMax}, 1, "balance or version of account 1 overflows"},
      {"amount", {0, 0}, {0, 0}, kMin, "transfer amount -9223372036854775808 out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ssot::NewMemSsot({c.a0, c.a1});
    EXPECT_EQ(s->Transfer(0, 1, c.amount, 10).Message(), c.want);
    EXPECT_EQ(*s->Query(0, 10), c.a0);
    EXPECT_EQ(*s->Query(1, 10), c.a1);
  }
}

TEST(SsotPin, HoldsGcBackUntilReleased) {
  auto s = FiveEntries();
  auto pin = s->Pin(15);
  ASSERT_TRUE(pin) << pin.error().Message();
  EXPECT_EQ(pin->Ts(), 15);
  ASSERT_FALSE(s->GC(35));
  // Trimming stopped at the pin: 15 still answers, below it does not.
  EXPECT_EQ(Show(s->Query(0, 15)), "99/v1");
  EXPECT_EQ(Show(s->Query(0, 14)), "error: ts too old");
  pin->Release();
  pin->Release();  // twice is harmless
  ASSERT_FALSE(s->GC(35));
  EXPECT_EQ(Show(s->Query(0, 15)), "error: ts too old");
  EXPECT_EQ(Show(s->Query(0, 35)), "97/v3");
}

TEST(SsotPin, GcTrimsToTheOldestLivePin) {
  auto s = FiveEntries();
  std::optional<ssot::PinnedTs> p30(*s->Pin(30));
  std::optional<ssot::PinnedTs> p10a(*s->Pin(10));
  std::optional<ssot::PinnedTs> p10b(*s->Pin(10));
  std::optional<ssot::PinnedTs> p500(*s->Pin(500));  // above safeTs: no effect

  const auto floorAfterGc = [&](int64_t safeTs) -> int64_t {
    EXPECT_FALSE(s->GC(safeTs));
    for (int64_t ts = 0; ts <= safeTs; ++ts) {
      if (s->Query(0, ts)) return ts;
    }
    return -1;
  };
  EXPECT_EQ(floorAfterGc(35), 10);
  p10a.reset();
  EXPECT_EQ(floorAfterGc(35), 10) << "the second pin at 10 still holds";
  p10b.reset();
  EXPECT_EQ(floorAfterGc(35), 30);
  p30.reset();
  EXPECT_EQ(floorAfterGc(35), 35);
  EXPECT_EQ(floorAfterGc(40), 40);
}

TEST(SsotPin, RefusedBelowTheLastTrimmingPoint) {
  auto s = FiveEntries();
  ASSERT_FALSE(s->GC(25));
  auto below = s->Pin(24);
  ASSERT_FALSE(below);
  EXPECT_TRUE(errors::Is(below.error(), ssot::TsTooOld()));
  auto at = s->Pin(25);
  ASSERT_TRUE(at);
  ASSERT_FALSE(s->GC(40));
  EXPECT_EQ(Show(s->Query(0, 25)), "98/v2");
  // Before any trimming, only negative timestamps are out of reach, as for queries.
  auto fresh = ssot::NewMemSsot({{1, 0}});
  EXPECT_TRUE(fresh->Pin(0));
  EXPECT_FALSE(fresh->Pin(-1));
}

TEST(SsotPin, MovingAHandleMovesTheHold) {
  auto s = FiveEntries();
  ssot::PinnedTs a = *s->Pin(10);
  ssot::PinnedTs b = std::move(a);
  a.Release();  // the moved-from handle holds nothing
  ASSERT_FALSE(s->GC(35));
  EXPECT_TRUE(s->Query(0, 10));

  ssot::PinnedTs c = *s->Pin(20);
  b = std::move(c);  // the hold at 10 ends, the one at 20 carries on in b
  ASSERT_FALSE(s->GC(35));
  EXPECT_FALSE(s->Query(0, 19));
  EXPECT_TRUE(s->Query(0, 20));
  EXPECT_EQ(b.Ts(), 20);
}

TEST(SsotPin, AHandleMayOutliveItsSource) {
  auto s = FiveEntries();
  ssot::PinnedTs pin = *s->Pin(10);
  s.reset();
  pin.Release();
}

TEST(SsotHistoryOff, KeepsOnlyTheNewestEntryButStillChecksOrder) {
  auto s = ssot::NewMemSsot({{100, 0}, {100, 0}}, ssot::Options{.keepHistory = false});
  EXPECT_EQ(Show(s->Query(0, 0)), "100/v0");
  for (int64_t ts = 10; ts <= 40; ts += 10) ASSERT_FALSE(s->Transfer(0, 1, 1, ts));
  const struct {
    int64_t ts;
    const char* want;
  } cases[] = {
      {0, "error: ts too old"}, {39, "error: ts too old"}, {40, "96/v4"}, {9000, "96/v4"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(s->Query(0, c.ts)), c.want) << "ts " << c.ts;
  EXPECT_EQ(Show(s->Query(1, 40)), "104/v4");
  EXPECT_EQ(s->Transfer(1, 0, 1, 40).Message(), "unexpected commitTs 40 > 40");
  EXPECT_EQ(s->Transfer(1, 0, 1, 39).Message(), "unexpected commitTs 39 > 40");
  ASSERT_FALSE(s->GC(100));
  EXPECT_EQ(Show(s->Query(0, 100)), "96/v4");
  EXPECT_EQ(Show(s->Query(0, 99)), "error: ts too old");
}

// Without history the source keeps the newest entry of each account in a flat array, the accounts
// sharing locks by stripes (ids 1024 apart share one). Whatever happens, it answers as the newest
// entries of a source with history do: the same records and refusals, the same entry around a
// timestamp. (The reference is never trimmed: trimming a history takes every account's lock, more
// than ThreadSanitizer follows at once.)
TEST(SsotHistoryOff, AnswersAsTheNewestEntriesOfAFullHistory) {
  constexpr int64_t kAccounts = 2050;  // ids 0, 1024 and 2048 share a stripe
  const std::vector<Record> seed(kAccounts, Record{100, 7});
  auto off = ssot::NewMemSsot(seed, ssot::Options{.keepHistory = false});
  auto full = ssot::NewMemSsot(seed);
  const auto show = [](const std::vector<ssot::Entry>& entries, bool newest, bool oldest) {
    std::string out = fmt::format("new {} old {}:", newest, oldest);
    for (const ssot::Entry& e : entries) out += fmt::format(" {}@{} c{} t{}", e.record.Balance, e.ts, e.counterpart, e.tag);
    return out;
  };
  uint64_t state = 88172645463325252u;  // xorshift: the same steps every run
  const auto next = [&](uint64_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % n;
  };
  const int64_t near[] = {0, 1, 1023, 1024, 1025, 2047, 2048, 2049};
  int64_t ts = 0, gcTs = 0;
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    // Mostly accounts that share a stripe, so that one transfer often takes one lock only.
    const int64_t src = next(4) ? near[next(8)] : static_cast<int64_t>(next(kAccounts));
    const int64_t dst = next(4) ? near[next(8)] : static_cast<int64_t>(next(kAccounts));
    // Now and then a timestamp that is not above the newest one of an account: refused by both.
    const int64_t commitTs = next(10) ? (ts += 64) : ts - static_cast<int64_t>(next(200));
    const int64_t amount = 1 + static_cast<int64_t>(next(3));
    const errors::Error moved = off->Transfer(src, dst, amount, commitTs, step);
    ASSERT_EQ(moved.Message(), full->Transfer(src, dst, amount, commitTs, step).Message());
    if (next(50) == 0) {
      gcTs = std::max(gcTs, ts - static_cast<int64_t>(next(500)));
      ASSERT_FALSE(off->GC(gcTs));
    }
    const int64_t id = next(2) ? near[next(8)] : static_cast<int64_t>(next(kAccounts));
    const int64_t at = ts - static_cast<int64_t>(next(400));
    auto newest = full->Around(id, std::numeric_limits<int64_t>::max(), 1, 0);
    ASSERT_TRUE(newest.has_value());
    ASSERT_EQ(newest->entries.size(), 1u);
    const ssot::Entry e = newest->entries[0];
    if (at < e.ts || at < gcTs) {
      EXPECT_EQ(Show(off->Query(id, at)), "error: ts too old") << "account " << id << " at " << at;
    } else {
      EXPECT_EQ(Show(off->Query(id, at)), Show(full->Query(id, at))) << "account " << id << " at " << at;
    }
    // The one entry kept is at or before `at`, and then the newest and maybe the oldest listed, or
    // after it, and then the oldest and maybe the newest.
    const size_t before = next(3), after = next(3);
    const bool atOrBefore = e.ts <= at;
    const bool listed = atOrBefore ? before > 0 : after > 0;
    const std::vector<ssot::Entry> want = listed ? std::vector<ssot::Entry>{e} : std::vector<ssot::Entry>{};
    auto got = off->Around(id, at, before, after);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(show(got->entries, got->newestIncluded, got->oldestIncluded),
              show(want, atOrBefore || listed, !atOrBefore || listed));
    EXPECT_EQ(off->Entries(), static_cast<uint64_t>(kAccounts));
  }
}

}  // namespace
