// The journal's ring: the newest `capacity` transfers, oldest first, before and after it wraps, and
// whole entries under concurrent writers.
#include "pkg/transfer/observe/journal.h"

#include <gtest/gtest.h>

#include <thread>

namespace transfer {
namespace {

Journal::Entry Numbered(uint64_t n) {
  const auto i = static_cast<int64_t>(n);
  return {n, i, i + 1, i * 2, i * 3, i * 4, i * 5, i * 6};
}

std::vector<uint64_t> Tags(const Journal& j) {
  std::vector<uint64_t> out;
  for (const Journal::Entry& e : j.Entries()) out.push_back(e.tag);
  return out;
}

TEST(Journal, KeepsTheNewestOldestFirstAcrossTheWrap) {
  struct Case {
    size_t capacity;
    uint64_t added;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {3, 0, {}},        {3, 1, {1}},       {3, 2, {1, 2}}, {3, 3, {1, 2, 3}}, {3, 4, {2, 3, 4}}, {3, 5, {3, 4, 5}},
      {3, 6, {4, 5, 6}}, {3, 7, {5, 6, 7}}, {1, 1, {1}},    {1, 5, {5}},       {0, 4, {4}},  // no room at all is room
                                                                                             // for one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", added " << c.added);
    Journal j(c.capacity);
    for (uint64_t n = 1; n <= c.added; n++) j.Add(Numbered(n));
    EXPECT_EQ(Tags(j), c.want);
    // Every field of an entry comes back as added.
    for (const Journal::Entry& e : j.Entries()) {
      const Journal::Entry w = Numbered(e.tag);
      EXPECT_EQ(std::tie(e.src, e.dst, e.amount, e.srcBalance, e.srcVersion, e.dstBalance, e.dstVersion),
                std::tie(w.src, w.dst, w.amount, w.srcBalance, w.srcVersion, w.dstBalance, w.dstVersion));
    }
  }
  EXPECT_TRUE(Journal().Entries().empty());
}

TEST(Journal, ConcurrentWritersKeepWholeEntriesInEachWritersOrder) {
  constexpr int kWriters = 4;
  constexpr uint64_t kEach = 2000;
  Journal j(100);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&j, w] {
      for (uint64_t n = 1; n <= kEach; n++) j.Add(Numbered(uint64_t(w) << 32 | n));
    });
  }
  for (int i = 0; i < 50; i++) (void)j.Entries();  // a reader meanwhile
  for (auto& t : writers) t.join();
  const std::vector<Journal::Entry> got = j.Entries();
  ASSERT_EQ(got.size(), 100u);
  std::vector<uint64_t> last(kWriters, 0);
  for (const Journal::Entry& e : got) {
    EXPECT_EQ(e.dstVersion, static_cast<int64_t>(e.tag) * 6) << "a torn entry";
    const uint64_t w = e.tag >> 32, n = e.tag & 0xffffffff;
    ASSERT_LT(w, uint64_t{kWriters});
    EXPECT_GT(n, last[w]) << "writer " << w << " out of order";
    last[w] = n;
  }
  // Each writer's newest entry is its last.
  for (uint64_t n : last) EXPECT_TRUE(n == 0 || n == kEach);
}

}  // namespace
}  // namespace transfer
