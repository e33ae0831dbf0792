#include "pkg/duration/duration.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

using std::chrono::nanoseconds;

struct Valid {
  const char* text;
  int64_t nanos;
};
void PrintTo(const Valid& c, std::ostream* os) { *os << c.text; }

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

class ValidDurations : public ::testing::TestWithParam<Valid> {};

TEST_P(ValidDurations, Parse) {
  errors::Result<nanoseconds> d = duration::Parse(GetParam().text);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->count(), GetParam().nanos);
}

INSTANTIATE_TEST_SUITE_P(
    Duration, ValidDurations,
    ::testing::Values(
        // zero, alone or signed, and a signed zero with a unit
        Valid{"0", 0}, Valid{"+0", 0}, Valid{"-0", 0}, Valid{"0s", 0}, Valid{"-0s", 0},
        // every unit, both micro signs
        Valid{"10ns", 10}, Valid{"11us", 11'000}, Valid{"12\u00b5s", 12'000}, Valid{"12\u03bcs", 12'000},
        Valid{"13ms", 13'000'000}, Valid{"14s", 14 * kSecond}, Valid{"15m", 15 * 60 * kSecond},
        Valid{"16h", 16 * 3600 * kSecond},
        // signs and sums
        Valid{"-5s", -5 * kSecond}, Valid{"+5s", 5 * kSecond}, Valid{"1m30s", 90 * kSecond},
        Valid{"3h30m", 210 * 60 * kSecond}, Valid{"10.5s4m", 250 * kSecond + kSecond / 2},
        Valid{"-2m3.4s", -(123 * kSecond + 400'000'000)},
        Valid{"1h2m3s4ms5us6ns", 3723 * kSecond + 4'005'006},
        // fractions in every written form
        Valid{"1.5h", 90 * 60 * kSecond}, Valid{".5s", kSecond / 2}, Valid{"5.s", 5 * kSecond},
        Valid{"5.0s", 5 * kSecond}, Valid{"1.004s", 1'004'000'000}, Valid{"100.00100s", 100'001'000'000},
        Valid{"1.0000000001s", kSecond},  // below a nanosecond: truncated
        // long fractions stay exact to the nanosecond
        Valid{"0.3333333333333333333h", 20 * 60 * kSecond},
        Valid{"0.100000000000000000000h", 6 * 60 * kSecond},
        Valid{"0.830103483285477580700h", 2'988'372'539'827},
        Valid{"9007199254740993ns", 9'007'199'254'740'993},
        // the limits of the signed 64-bit range
        Valid{"9223372036854775807ns", kMax}, Valid{"9223372036854775.807us", kMax},
        Valid{"9223372036854ms775us807ns", kMax},
        Valid{"-9223372036854775808ns", kMin}, Valid{"-9223372036854775.808us", kMin},
        Valid{"-2562047h47m16.854775808s", kMin}));

struct Invalid {
  const char* text;
  const char* message;
};
void PrintTo(const Invalid& c, std::ostream* os) { *os << c.text; }

class InvalidDurations : public ::testing::TestWithParam<Invalid> {};

TEST_P(InvalidDurations, FailWithMessage) {
  errors::Result<nanoseconds> d = duration::Parse(GetParam().text);
  ASSERT_FALSE(d.has_value()) << GetParam().text << " gave " << d->count();
  EXPECT_EQ(d.error().Message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Duration, InvalidDurations,
    ::testing::Values(
        Invalid{"", "time: invalid duration \"\""}, Invalid{"-", "time: invalid duration \"-\""},
        Invalid{"s", "time: invalid duration \"s\""}, Invalid{".", "time: invalid duration \".\""},
        Invalid{"-.", "time: invalid duration \"-.\""}, Invalid{".s", "time: invalid duration \".s\""},
        Invalid{"+.s", "time: invalid duration \"+.s\""}, Invalid{"true", "time: invalid duration \"true\""},
        Invalid{"1s-2s", "time: unknown unit \"s-\" in duration \"1s-2s\""},
        Invalid{"5", "time: missing unit in duration \"5\""}, Invalid{"-5", "time: missing unit in duration \"-5\""},
        Invalid{"00", "time: missing unit in duration \"00\""},
        Invalid{"1.500000", "time: missing unit in duration \"1.500000\""},
        Invalid{"1.1.1s", "time: missing unit in duration \"1.1.1s\""},
        Invalid{"5x", "time: unknown unit \"x\" in duration \"5x\""},
        Invalid{"1d", "time: unknown unit \"d\" in duration \"1d\""},
        Invalid{"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
        Invalid{"3\"S", "time: unknown unit \"\\\"S\" in duration \"3\\\"S\""},
        Invalid{"5\u00b5", "time: unknown unit \"\\xc2\\xb5\" in duration \"5\\xc2\\xb5\""},
        Invalid{"\x85\x85", "time: invalid duration \"\\x85\\x85\""},
        // one past the limits, in a single part and across parts
        Invalid{"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
        Invalid{"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
        Invalid{"9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""},
        Invalid{"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
        Invalid{"2562048h", "time: invalid duration \"2562048h\""},
        Invalid{"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
        // two halves of 2^63 must not wrap around to zero
        Invalid{"9223372036854775808ns9223372036854775808ns",
                "time: invalid duration \"9223372036854775808ns9223372036854775808ns\""},
        Invalid{"-9223372036854775808ns9223372036854775808ns",
                "time: invalid duration \"-9223372036854775808ns9223372036854775808ns\""}));

// Written back in the form the parser reads, so that a message quotes a duration as a user writes it.
TEST(DurationFormat, ReadsBackAsTheSameDuration) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5us"},
      {300'000'000, "300ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {90'000'000'000, "1m30s"},
      {300'000'000'000, "5m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'661'000'000'001, "1h1m1.000000001s"},
      {-5'000'000'000, "-5s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [nanos, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(duration::Format(nanoseconds(nanos)), text);
    auto back = duration::Parse(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->count(), nanos);
  }
}

}  // namespace

namespace {

// The end of a run that lasts `d` from now: never a moment before its start.
TEST(DurationEndAfter, SaturatesWhereTheClockEnds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const nanoseconds largest = nanoseconds::max();
  EXPECT_EQ(duration::EndAfter(now, std::chrono::seconds(20)), now + std::chrono::seconds(20));
  EXPECT_EQ(duration::EndAfter(now, nanoseconds(0)), now);
  EXPECT_EQ(duration::EndAfter(now, largest), std::nullopt) << "wrapped round to a moment long past";
  EXPECT_EQ(duration::EndAfter(now, largest - now.time_since_epoch()), Clock::time_point::max());
  EXPECT_EQ(duration::EndAfter(now, largest - now.time_since_epoch() + nanoseconds(1)), std::nullopt);
  // A clock counted in coarser units: the span is taken in them.
  using Seconds = std::chrono::time_point<Clock, std::chrono::seconds>;
  const Seconds s{std::chrono::seconds(100)};
  EXPECT_EQ(duration::EndAfter(s, std::chrono::milliseconds(1500)), Seconds{std::chrono::seconds(101)});
  EXPECT_EQ(duration::EndAfter(s, largest), s + std::chrono::duration_cast<std::chrono::seconds>(largest));
}

}  // namespace
