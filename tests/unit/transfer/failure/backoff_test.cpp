#include "pkg/transfer/failure/backoff.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace transfer {
namespace {

TEST(Backoff, DoublesFromTenMillisecondsToOneSecondAndStartsOverAfterASuccess) {
  Backoff b;
  std::vector<std::chrono::milliseconds> got;
  for (int i = 0; i < 9; i++) got.push_back(b.Next());
  EXPECT_EQ(got, (std::vector<std::chrono::milliseconds>{10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1000ms, 1000ms}));
  b.Reset();
  EXPECT_EQ(b.Next(), 10ms);
}

TEST(Backoff, JitterStaysBetweenHalfAndAllOfThePause) {
  for (auto nominal : {10ms, 1000ms, 1ms}) {
    for (int i = 0; i < 200; i++) {
      const auto d = Backoff::Jitter(nominal);
      EXPECT_GE(d, nominal - nominal / 2);
      EXPECT_LE(d, nominal);
    }
  }
}

}  // namespace
}  // namespace transfer
