// What the source of truth keeps to explain a failed check: each entry's counterpart and transfer
// tag, an account's entries around a moment, and how many entries it holds as it grows and trims.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "pkg/ssot/ssot.h"

namespace {

using ::testing::ElementsAreArray;

// "<ts>:<balance>/v<version>@<counterpart>#<tag>" per entry, so a case reads as a line.
std::vector<std::string> Show(const ssot::History& h) {
  std::vector<std::string> out;
  for (const ssot::Entry& e : h.entries) {
    out.push_back(fmt::format("{}:{}/v{}@{}#{}", e.ts, e.record.Balance, e.record.Version, e.counterpart, e.tag));
  }
  return out;
}

// Three accounts of 100. Account 0: 100 at 0, 95 at 10 (to 1, tag 11), 94 at 30 (to 2, tag 33), 96
// at 40 (from 2, tag 44). Account 1: 105 at 10, 102 at 20 (to 2, tag 22).
std::shared_ptr<ssot::Source> FourTransfers(ssot::Options o = {}) {
  auto s = ssot::NewMemSsot({{100, 0}, {100, 0}, {100, 0}}, o);
  EXPECT_FALSE(s->Transfer(0, 1, 5, 10, 11));
  EXPECT_FALSE(s->Transfer(1, 2, 3, 20, 22));
  EXPECT_FALSE(s->Transfer(0, 2, 1, 30, 33));
  EXPECT_FALSE(s->Transfer(2, 0, 2, 40, 44));
  return s;
}

TEST(SsotHistory, AroundListsEntriesWithCounterpartAndTag) {
  auto s = FourTransfers();
  struct Case {
    int64_t id, ts;
    size_t before, after;
    std::vector<std::string> want;
    bool newest, oldest;
  };
  const Case cases[] = {
      {0, 30, 2, 1, {"10:95/v1@1#11", "30:94/v2@2#33", "40:96/v3@2#44"}, true, false},
      {0, 25, 1, 1, {"10:95/v1@1#11", "30:94/v2@2#33"}, false, false},
      {0, 5, 5, 5, {"0:100/v0@-1#0", "10:95/v1@1#11", "30:94/v2@2#33", "40:96/v3@2#44"}, true, true},
      {0, 1000, 1, 3, {"40:96/v3@2#44"}, true, false},
      {0, 0, 1, 0, {"0:100/v0@-1#0"}, false, true},
      {1, 20, 2, 2, {"10:105/v1@0#11", "20:102/v2@2#22"}, true, false},
      {2, 35, 9, 0, {"0:100/v0@-1#0", "20:103/v1@1#22", "30:104/v2@0#33"}, false, true},
      // Before the first entry: only what follows.
      {2, -1, 3, 1, {"0:100/v0@-1#0"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << " at " << c.ts << " -" << c.before << " +" << c.after);
    auto h = s->Around(c.id, c.ts, c.before, c.after);
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    EXPECT_THAT(Show(*h), ElementsAreArray(c.want));
    EXPECT_EQ(h->newestIncluded, c.newest);
    EXPECT_EQ(h->oldestIncluded, c.oldest);
  }
  for (int64_t bad : {-1, 3, 1000}) EXPECT_FALSE(s->Around(bad, 10, 1, 1).has_value()) << bad;
}

TEST(SsotHistory, AroundWithNoLimitListsEverything) {
  // "As many as there are": a count past what an iterator difference holds must not turn negative.
  auto s = FourTransfers();
  constexpr size_t kAll = std::numeric_limits<size_t>::max();
  auto h = s->Around(0, 25, kAll, kAll);
  ASSERT_TRUE(h.has_value());
  EXPECT_THAT(Show(*h), ElementsAreArray({"0:100/v0@-1#0", "10:95/v1@1#11", "30:94/v2@2#33", "40:96/v3@2#44"}));
  EXPECT_TRUE(h->oldestIncluded && h->newestIncluded);
}

TEST(SsotHistory, ARefusedTransferLeavesNeitherEntryNorTag) {
  auto s = FourTransfers();
  EXPECT_TRUE(s->Transfer(1, 0, 1, 40, 99));  // account 0 has an entry at 40 already
  EXPECT_TRUE(s->Transfer(0, 0, 1, 50, 98));
  EXPECT_EQ(s->Entries(), 11u);
  auto h = s->Around(1, 1000, 1, 0);
  ASSERT_TRUE(h.has_value());
  EXPECT_THAT(Show(*h), ElementsAreArray({"20:102/v2@2#22"}));
}

TEST(SsotHistory, EntriesGrowByTwoPerTransferAndShrinkWithTrimming) {
  auto s = ssot::NewMemSsot({{100, 0}, {100, 0}, {100, 0}});
  EXPECT_EQ(s->Entries(), 3u);
  ASSERT_FALSE(s->Transfer(0, 1, 5, 10, 11));
  EXPECT_EQ(s->Entries(), 5u);
  ASSERT_FALSE(s->Transfer(1, 2, 3, 20, 22));
  ASSERT_FALSE(s->Transfer(0, 2, 1, 30, 33));
  ASSERT_FALSE(s->Transfer(2, 0, 2, 40, 44));
  EXPECT_EQ(s->Entries(), 11u);

  // Trimming at 35 keeps each account's entry valid at 35 and what follows: 0 keeps 30 and 40, 1
  // keeps 20, 2 keeps 30 and 40.
  ASSERT_FALSE(s->GC(35));
  EXPECT_EQ(s->Entries(), 5u);
  auto h = s->Around(0, 0, 5, 5);
  ASSERT_TRUE(h.has_value());
  EXPECT_THAT(Show(*h), ElementsAreArray({"30:94/v2@2#33", "40:96/v3@2#44"}));
  EXPECT_TRUE(h->oldestIncluded);
  EXPECT_TRUE(h->newestIncluded);
  for (int64_t id = 0; id < 3; id++) {
    auto all = s->Around(id, 1000, 10, 10);
    ASSERT_TRUE(all.has_value());
    for (const ssot::Entry& e : all->entries)
      EXPECT_NE(e.counterpart, -1) << "the initial entry of " << id << " stayed";
  }
  // Trimming again at the same point frees nothing more.
  ASSERT_FALSE(s->GC(35));
  EXPECT_EQ(s->Entries(), 5u);
  ASSERT_FALSE(s->GC(1000));
  EXPECT_EQ(s->Entries(), 3u);
}

TEST(SsotHistory, WithoutHistoryOnlyTheNewestEntryIsKeptWithItsTag) {
  auto s = FourTransfers({.keepHistory = false});
  EXPECT_EQ(s->Entries(), 3u);
  ASSERT_FALSE(s->GC(1000));
  EXPECT_EQ(s->Entries(), 3u);
  const struct {
    int64_t id;
    std::string want;
  } cases[] = {{0, "40:96/v3@2#44"}, {1, "20:102/v2@2#22"}, {2, "40:102/v3@0#44"}};
  for (const auto& c : cases) {
    auto h = s->Around(c.id, 1000, 5, 5);
    ASSERT_TRUE(h.has_value());
    EXPECT_THAT(Show(*h), ElementsAreArray({c.want})) << c.id;
    EXPECT_TRUE(h->oldestIncluded && h->newestIncluded);
  }
}

}  // namespace
