#include "pkg/transfer/observe/latency.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "pkg/transfer/observe/metrics.h"

using namespace std::chrono_literals;

namespace transfer {
namespace {

TEST(Latency, EveryValueLandsInABucketThatHoldsItWithin3Percent) {
  for (uint64_t v : {0ull, 1ull, 63ull, 64ull, 65ull, 100ull, 1000ull, 4095ull, 4096ull, 123456ull, 999999ull,
                     60000000ull, (1ull << 36) - 1}) {
    SCOPED_TRACE(v);
    const size_t b = LatencyBucket(v);
    ASSERT_LT(b, kLatencyBuckets);
    EXPECT_LE(LowerBoundMicros(b), v);
    if (b + 1 < kLatencyBuckets) {
      EXPECT_GT(LowerBoundMicros(b + 1), v);
      const double width = static_cast<double>(LowerBoundMicros(b + 1) - LowerBoundMicros(b));
      EXPECT_LE(width, std::max(1.0, 0.032 * static_cast<double>(v)));
    }
  }
  // Beyond the range: the last bucket, not past the array.
  EXPECT_EQ(LatencyBucket(UINT64_MAX), kLatencyBuckets - 1);
}

TEST(Latency, PercentilesOfAKnownSpreadAndWhatASecondCopyAdds) {
  LatencyHistogram h;
  for (int ms = 1; ms <= 100; ms++) h.Record(std::chrono::milliseconds(ms));
  LatencyCounts first;
  h.AddTo(first);
  EXPECT_EQ(first.count, 100u);
  const struct {
    double q, want;
  } cases[] = {{0.50, 50000}, {0.95, 95000}, {0.99, 99000}, {1.0, 100000}};
  for (const auto& c : cases) {
    EXPECT_NEAR(*first.QuantileMicros(c.q), c.want, c.want * 0.03) << c.q;
  }
  EXPECT_EQ(h.MaxMicros(), 100000u);
  EXPECT_EQ(h.TakePeriodMaxMicros(), 100000u);
  EXPECT_EQ(h.TakePeriodMaxMicros(), 0u);

  for (int i = 0; i < 10; i++) h.Record(2s);
  LatencyCounts second;
  h.AddTo(second);
  const LatencyCounts period = second.Since(first);
  EXPECT_EQ(period.count, 10u);
  EXPECT_NEAR(*period.QuantileMicros(0.5), 2e6, 2e6 * 0.03);
  EXPECT_FALSE(LatencyCounts{}.QuantileMicros(0.5).has_value());
}

TEST(Latency, EveryBucketCountsWhatLandsInItWhereverItsBlockStarts) {
  // Buckets at and around every block edge and a sample between them, so that a block allocated
  // late or indexed wrongly shows as a count in the wrong bucket.
  LatencyHistogram h;
  std::vector<size_t> recorded;
  for (size_t b = 0; b < kLatencyBuckets; b += 7) recorded.push_back(b);
  for (size_t edge = 64; edge < kLatencyBuckets; edge += 64) {
    recorded.push_back(edge - 1);
    recorded.push_back(edge);
  }
  recorded.push_back(kLatencyBuckets - 1);
  for (size_t b : recorded) h.Record(std::chrono::microseconds(LowerBoundMicros(b)));
  LatencyCounts c;
  h.AddTo(c);
  EXPECT_EQ(c.count, recorded.size());
  LatencyCounts want;
  for (size_t b : recorded) want.buckets[b]++;
  for (size_t b = 0; b < kLatencyBuckets; b++) EXPECT_EQ(c.buckets[b], want.buckets[b]) << "bucket " << b;
}

TEST(Latency, AReaderBesideTheWriterNeverSeesMoreThanWasRecorded) {
  LatencyHistogram h;
  constexpr int kRounds = 20000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Spread over many blocks, so that blocks appear while the reader reads.
    for (int i = 0; i < kRounds; i++) h.Record(std::chrono::microseconds(uint64_t{1} << (i % 30)));
    done = true;
  });
  uint64_t lastInBuckets = 0;
  while (!done) {
    LatencyCounts c;
    h.AddTo(c);
    uint64_t inBuckets = 0;
    for (uint64_t n : c.buckets) inBuckets += n;
    EXPECT_LE(inBuckets, static_cast<uint64_t>(kRounds));
    EXPECT_GE(inBuckets, lastInBuckets);
    lastInBuckets = inBuckets;
  }
  writer.join();
  LatencyCounts c;
  h.AddTo(c);
  uint64_t inBuckets = 0;
  for (uint64_t n : c.buckets) inBuckets += n;
  EXPECT_EQ(inBuckets, static_cast<uint64_t>(kRounds));
  EXPECT_EQ(c.count, static_cast<uint64_t>(kRounds));
}

TEST(Latency, TheExportedBucketsAreCumulativeAndNeverClaimARoundFasterThanItWas) {
  Metrics m;
  StatsShard* h = m.Register("transfer_basic").AddShard();
  EXPECT_EQ(m.Find("unregistered"), nullptr);
  h->CountRound(900us);   // below the 1 ms bound
  h->CountRound(1500us);  // between 1 and 2 ms
  h->CountRound(3s);      // between 2 and 5 s
  const MetricsSnapshot s = m.Snapshot([](std::string_view n) { return n == "transfer_basic"; });
  ASSERT_EQ(s.plugins.size(), 1u);
  const LatencyBuckets& b = s.plugins[0].latency;
  EXPECT_TRUE(s.plugins[0].movesMoney);
  EXPECT_EQ(s.plugins[0].rounds, 3u);
  EXPECT_EQ(b.count, 3u);
  EXPECT_NEAR(b.sumSeconds, 3.0024, 1e-6);
  ASSERT_EQ(b.bounds.size(), b.counts.size());
  for (size_t i = 0; i < b.bounds.size(); i++) {
    if (i > 0) {
      EXPECT_GE(b.counts[i], b.counts[i - 1]);
    }
    const uint64_t faster = (b.bounds[i] >= 0.0009) + (b.bounds[i] >= 0.0015) + (b.bounds[i] >= 3.0);
    EXPECT_LE(b.counts[i], faster) << "le " << b.bounds[i];
  }
  EXPECT_EQ(b.counts.back(), 3u);
}

}  // namespace
}  // namespace transfer
