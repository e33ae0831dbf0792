/*
 * Checks 12-byte ids and their 20-character text form. The helpers read big-endian fields back out
 * of decoded bytes: seconds in bytes 0 to 3 and a counter in bytes 9 to 11, while bytes 7 and 8
 * hold the low 16 bits of the process id. New ids are compared with the clock, the process and one
 * another, across threads and across a fork, and fixed or seeded byte patterns test the encoding
 * itself.
 */
#include "pkg/xid/xid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <regex>
#include <set>
#include <thread>

namespace {

uint32_t Seconds(const xid::Bytes& b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}
uint32_t Counter(const xid::Bytes& b) { return uint32_t{b[9]} << 16 | uint32_t{b[10]} << 8 | b[11]; }

int64_t Now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

TEST(Xid, FormatAndContents) {
  int64_t before = Now();
  std::string a = xid::New();
  std::string b = xid::New();
  int64_t after = Now();
  const std::regex pattern("^[0-9a-v]{20}$");
  ASSERT_TRUE(std::regex_match(a, pattern)) << a;
  ASSERT_TRUE(std::regex_match(b, pattern)) << b;
  auto ra = xid::Decode(a), rb = xid::Decode(b);
  ASSERT_TRUE(ra && rb);
  // The clock is read before and after, because the second may change while the ids are made.
  EXPECT_GE(int64_t{Seconds(*ra)}, before);
  EXPECT_LE(int64_t{Seconds(*ra)}, after);
  EXPECT_EQ((*ra)[7] << 8 | (*ra)[8], getpid() & 0xffff);
  // Same machine and process, next counter value.
  EXPECT_TRUE(std::equal(ra->begin() + 4, ra->begin() + 9, rb->begin() + 4));
  // The mask allows for the 24-bit counter wrapping from 0xffffff to 0 between the two ids.
  EXPECT_EQ(Counter(*rb), (Counter(*ra) + 1) & 0xffffff);
}

TEST(Xid, EncodeRoundTripsAndKeepsByteOrder) {
  std::mt19937 rng(1);
  std::vector<xid::Bytes> raws = {xid::Bytes{}, xid::Bytes{}};
  raws[1].fill(0xff);
  for (int i = 0; i < 500; ++i) {
    xid::Bytes b;
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    // Neighbours that differ only in the last bit are the hardest case for the padding.
    raws.push_back(b);
    b[11] ^= 1;
    raws.push_back(b);
  }
  std::vector<std::string> texts;
  for (const auto& r : raws) {
    auto text = xid::Encode(r);
    ASSERT_EQ(text.size(), 20u);
    ASSERT_EQ(xid::Decode(text), r) << text;
    texts.push_back(text);
  }
  EXPECT_EQ(texts[0], "00000000000000000000");
  // 20 characters of 5 bits hold 100 bits, 4 more than the 96 of an id, so the last character
  // carries one data bit and four zero bits: binary 10000 is 16, written g.
  EXPECT_EQ(texts[1], "vvvvvvvvvvvvvvvvvvvg");
  for (size_t i = 0; i + 1 < raws.size(); ++i) {
    EXPECT_EQ(raws[i] < raws[i + 1], texts[i] < texts[i + 1]) << texts[i] << " " << texts[i + 1];
  }
}

TEST(Xid, LaterSecondSortsLater) {
  xid::Bytes early{}, late{};
  early = {0x67, 0x00, 0x00, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  late = {0x67, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_LT(xid::Encode(early), xid::Encode(late));
}

TEST(Xid, DecodeRejectsNonIds) {
  // In order: empty, too short, too long, a letter past v, an upper-case letter, a dash, and a
  // last character whose padding bits are not zero.
  for (std::string bad : {"", "0000000000000000000", "000000000000000000000", "0000000000000000000w",
                          "0000000000000000000A", "000000000-0000000000", "00000000000000000001"}) {
    EXPECT_FALSE(xid::Decode(bad)) << bad;
  }
}

TEST(Xid, UniqueAcrossThreads) {
  constexpr int kThreads = 8, kIds = 5000;
  std::vector<std::vector<std::string>> perThread(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&out = perThread[t]] {
        for (int i = 0; i < kIds; ++i) out.push_back(xid::New());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& ids : perThread) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kIds});
}

TEST(Xid, ForkedChildMakesOtherIds) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  xid::New();  // the counter starts before the fork, so both sides continue from one value
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string id = xid::New();
    ssize_t n = write(fds[1], id.data(), id.size());
    // _exit keeps the child from running the parent's exit handlers and the rest of the tests; a
    // short write shows up as status 1.
    _exit(n == 20 ? 0 : 1);
  }
  // With the write end closed here, read returns 0 instead of blocking forever if the child dies
  // before writing.
  close(fds[1]);
  char buf[20];
  ASSERT_EQ(read(fds[0], buf, sizeof buf), 20);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  auto fromChild = xid::Decode(std::string_view(buf, 20));
  auto next = xid::Decode(xid::New());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(fromChild && next);
  // Both processes carry on from the same counter value; the process id keeps their ids apart.
  EXPECT_EQ(Counter(*fromChild), Counter(*next));
  EXPECT_NE((*fromChild)[7] << 8 | (*fromChild)[8], (*next)[7] << 8 | (*next)[8]);
  EXPECT_EQ((*fromChild)[7] << 8 | (*fromChild)[8], child & 0xffff);
}

}  // namespace
