#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "pkg/log/clock.h"
#include "pkg/log/log.h"
#include "tests/support/log_entry.h"
#include "tests/unit/log/capture.h"

namespace {

using namespace std::chrono;

// Switches the process's zone for one test and puts the old one back.
class Zone : public testing::Test {
 protected:
  void SetUp() override {
    // An unset TZ leaves saved_ empty, which TearDown takes as the sign to unset it again rather
    // than set it to some text.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Use(const char* tz) {
    setenv("TZ", tz, 1);
    // Needed after each change of TZ, since the C library may otherwise keep converting with the
    // zone it read before.
    tzset();
  }
  std::optional<std::string> saved_;
};

// 2026-12-15 04:54:11.123 UTC
const system_clock::time_point kWhen = sys_days{year{2026} / 12 / 15} + 4h + 54min + 11s + 123ms;

std::string Iso(system_clock::time_point t) {
  std::string out;
  logging::detail::AppendIsoTime(out, t);
  return out;
}

TEST_F(Zone, IsoTimeHasMillisecondsAndOffset) {
  struct Case {
    const char* tz;  // POSIX zone strings: no zone database needed
    system_clock::time_point when;
    std::string text;
  };
  // POSIX zone strings count west as positive, so XST-5:30 lies east: 04:54:11 UTC becomes
  // 10:24:11 with +0530, and YST+3 gives 01:54:11 with -0300.
  const Case cases[] = {
      {"UTC0", kWhen, "2026-12-15T04:54:11.123+0000"},
      {"XST-5:30", kWhen, "2026-12-15T10:24:11.123+0530"},
      {"YST+3", kWhen, "2026-12-15T01:54:11.123-0300"},
      {"UTC0", kWhen - 123ms, "2026-12-15T04:54:11.000+0000"},
      {"UTC0", kWhen + 876ms, "2026-12-15T04:54:11.999+0000"},
      // Before the epoch the millisecond part still counts forward within its second.
      {"UTC0", sys_days{year{1969} / 12 / 31} + 23h + 59min + 59s + 999ms, "1969-12-31T23:59:59.999+0000"},
  };
  for (const auto& c : cases) {
    Use(c.tz);
    EXPECT_EQ(Iso(c.when), c.text) << c.tz;
  }
}

TEST_F(Zone, EntriesUseTheLocalZone) {
  Use("XST-5:30");
  logtest::Recorder r;
  logging::Logger::Development(r.Writer()).Info("m");
  ASSERT_EQ(r.calls.size(), 1u);
  auto e = testsupport::ParseEntry(r.calls[0]);
  ASSERT_TRUE(e);
  EXPECT_THAT(e->time, testing::EndsWith("+0530"));
}

TEST_F(Zone, FormatLine) {
  Use("UTC0");
  // The structured log's time, so the last line reads like every line before it.
  EXPECT_EQ(logging::FormatLine("Test failed. boom", kWhen), "2026-12-15T04:54:11.123+0000 Test failed. boom\n");
  EXPECT_EQ(logging::FormatLine("", kWhen), "2026-12-15T04:54:11.123+0000 \n");
  // Multi-line texts (such as a total mismatch report) are kept, and end with one newline.
  EXPECT_EQ(logging::FormatLine("a\nb\n", kWhen), "2026-12-15T04:54:11.123+0000 a\nb\n");
  Use("YST+3");
  EXPECT_EQ(logging::FormatLine("x", kWhen), "2026-12-15T01:54:11.123-0300 x\n");
}

TEST(LineLogger, LinePrintWritesOneLineToStandardError) {
  logtest::StderrToFile capture;
  logging::LinePrint("partitions: [p0 p1]");
  auto out = capture.Take();
  EXPECT_THAT(out, testing::MatchesRegex(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}[-+][0-9]{4} partitions: \[p0 p1\]
$)"));
}

}  // namespace
