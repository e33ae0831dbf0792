// Transfer names: a worker's trace id and round packed in a tag and turned back into text, and the
// round's tag carried by its context.
#include "pkg/transfer/observe/round_tag.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace transfer {
namespace {

TEST(TraceBook, NamesATagByItsWorkersTraceIdAndRound) {
  TraceBook book;
  const uint16_t a = book.Add("c0ffee00000000000001");
  const uint16_t b = book.Add("c0ffee00000000000002");
  ASSERT_EQ(a, 1);
  ASSERT_EQ(b, 2);
  constexpr uint64_t kRoundBits = (uint64_t{1} << 48) - 1;
  const struct {
    std::string name;
    uint64_t tag;
    std::string want;
  } cases[] = {
      {"first worker", TraceBook::Tag(a, 7), "c0ffee00000000000001/7"},
      {"second worker, round 0", TraceBook::Tag(b, 0), "c0ffee00000000000002/0"},
      {"the largest round", TraceBook::Tag(b, kRoundBits), "c0ffee00000000000002/281474976710655"},
      {"a round past 48 bits wraps, the worker stays", TraceBook::Tag(a, kRoundBits + 4), "c0ffee00000000000001/3"},
      {"no tag", 0, ""},
      {"worker 0 gives no tag", TraceBook::Tag(0, 9), ""},
      {"a worker never added", TraceBook::Tag(3, 5), "transfer " + std::to_string((uint64_t{3} << 48) | 5)},
      {"a tag without a worker", 12, "transfer 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(book.Name(c.tag), c.want) << c.name;
  EXPECT_EQ(TraceBook().Name(TraceBook::Tag(1, 1)), "transfer " + std::to_string((uint64_t{1} << 48) | 1));
}

TEST(TraceBook, Numbers16BitsOfWorkersThenGivesZero) {
  TraceBook book;
  uint16_t last = 0;
  for (int i = 0; i < 0xffff; i++) last = book.Add(fmt::format("w{}", i));
  EXPECT_EQ(last, 0xffff);
  EXPECT_EQ(book.Add("one too many"), 0);
  EXPECT_EQ(book.Name(TraceBook::Tag(0xffff, 3)), "w65534/3");
}

TEST(RoundTag, TheContextReadsTheWorkersCurrentTag) {
  const context::Context root;
  EXPECT_EQ(RoundTag(root), 0u);
  EXPECT_EQ(RoundTag(WithRoundTag(root, nullptr)), 0u);

  std::atomic<uint64_t> current{TraceBook::Tag(1, 1)};
  const context::Context tagged = WithRoundTag(root, &current);
  EXPECT_EQ(RoundTag(tagged), TraceBook::Tag(1, 1));
  // The worker moves to its next round: the same context tells the new tag.
  current = TraceBook::Tag(1, 2);
  EXPECT_EQ(RoundTag(tagged), TraceBook::Tag(1, 2));
  // A child made for a round still carries it; the parent is untouched.
  auto [child, cancel] = context::WithCancel(tagged);
  EXPECT_EQ(RoundTag(child), TraceBook::Tag(1, 2));
  cancel();
  EXPECT_EQ(RoundTag(root), 0u);
  // Another worker's context reads its own cell.
  std::atomic<uint64_t> other{TraceBook::Tag(2, 9)};
  EXPECT_EQ(RoundTag(WithRoundTag(tagged, &other)), TraceBook::Tag(2, 9));

  // Read from another thread while the worker writes: no race.
  std::thread reader([&] {
    for (int i = 0; i < 1000; i++) (void)RoundTag(tagged);
  });
  for (uint64_t r = 3; r < 1003; r++) current = TraceBook::Tag(1, r);
  reader.join();
  EXPECT_EQ(RoundTag(tagged), TraceBook::Tag(1, 1002));
}

}  // namespace
}  // namespace transfer
