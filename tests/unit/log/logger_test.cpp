#include "pkg/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/log_entry.h"
#include "tests/unit/log/capture.h"

namespace logtest {
void LogFromDeepPath(const logging::Logger& l);
void LogFromBareName(const logging::Logger& l);
void LogFromRelativePath(const logging::Logger& l);

// Named and kept out of line so that the trace has a known frame right under the logger.
[[gnu::noinline]] void WarnFromNamedFrame(const logging::Logger& l) {
  l.Warn("careful");
  asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
}
}  // namespace logtest

using namespace std::chrono_literals;

namespace {

using testsupport::Member;
using testsupport::ParseEntry;
using logtest::Recorder;
using testing::ElementsAre;
using testing::HasSubstr;

const std::regex kTimePattern(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{4}$)");

testsupport::Entry Only(const Recorder& r) {
  EXPECT_EQ(r.calls.size(), 1u);
  if (r.calls.empty()) return {};
  auto e = ParseEntry(r.calls.back());
  EXPECT_TRUE(e) << "unparseable entry: " << r.calls.back();
  return e.value_or(testsupport::Entry{});
}

TEST(Logger, LineLayout) {
  Recorder r;
  auto l = logging::Logger::Development(r.Writer());
  int line = __LINE__ + 1;
  l.Info("hello world", {logging::String("k", "v"), logging::Int("n", 1)});
  ASSERT_EQ(r.calls.size(), 1u);
  const std::string& text = r.calls[0];
  auto parts = testsupport::Split(text, '\t');
  ASSERT_EQ(parts.size(), 5u) << text;
  EXPECT_TRUE(std::regex_match(parts[0], kTimePattern)) << parts[0];
  EXPECT_EQ(parts[1], "INFO");
  EXPECT_EQ(parts[2], "log/logger_test.cpp:" + std::to_string(line));
  EXPECT_EQ(parts[3], "hello world");
  EXPECT_EQ(parts[4], "{\"k\": \"v\", \"n\": 1}\n");
}

TEST(Logger, NoFieldsPartWithoutFields) {
  Recorder r;
  auto l = logging::Logger::Development(r.Writer());
  l.Info("plain");
  l.With({}).Info("plain again");
  ASSERT_EQ(r.calls.size(), 2u);
  for (const auto& call : r.calls) {
    EXPECT_EQ(testsupport::Split(call, '\t').size(), 4u) << call;
    EXPECT_TRUE(call.ends_with("\tplain\n") || call.ends_with("\tplain again\n")) << call;
  }
}

TEST(Logger, LevelsAndStackTraces) {
  struct Case {
    void (logging::Logger::*log)(logging::Msg, std::initializer_list<logging::Field>) const;
    std::string level;
    bool trace;
  };
  const Case cases[] = {
      {&logging::Logger::Debug, "DEBUG", false},
      {&logging::Logger::Info, "INFO", false},
      {&logging::Logger::Warn, "WARN", true},
      {&logging::Logger::Error, "ERROR", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    Recorder r;
    auto l = logging::Logger::Development(r.Writer());
    (l.*c.log)("m", {logging::Int("x", 2)});
    auto e = Only(r);
    EXPECT_EQ(e.level, c.level);
    EXPECT_EQ(e.message, "m");
    ASSERT_TRUE(e.fields);
    EXPECT_THAT(*e.fields, ElementsAre(Member{"x", "2", false}));
    if (!c.trace) {
      EXPECT_TRUE(e.traceLines.empty());
      continue;
    }
    ASSERT_FALSE(e.traceLines.empty());
    for (const auto& frame : e.traceLines) {
      EXPECT_TRUE(frame.starts_with("\t") && frame.size() > 1) << frame;
    }
  }
}

TEST(Logger, WithoutStackKeepsFieldsAndDropsOnlyTheTrace) {
  Recorder r;
  auto l = logging::Logger::Development(r.Writer()).With({logging::String("plugin", "p")}).WithoutStack();
  l.With({logging::Int("n", 1)}).Warn("stalled");
  auto e = Only(r);
  EXPECT_EQ(e.level, "WARN");
  ASSERT_TRUE(e.fields);
  EXPECT_THAT(*e.fields, ElementsAre(Member{"plugin", "p", true}, Member{"n", "1", false}));
  EXPECT_TRUE(e.traceLines.empty()) << r.calls.back();
}

// `verbose = false` leaves debug entries out: through every kind of child, and never a fatal one.
TEST(Logger, AtLeastLeavesOutTheLevelsBelow) {
  Recorder r;
  auto l = logging::Logger::Development(r.Writer()).AtLeast(logging::Level::Info);
  l.Debug("hidden");
  l.With({logging::Int("n", 1)}).WithoutStack().WithRateLimit(std::chrono::seconds(1)).Debug("hidden too");
  l.With({logging::Int("n", 1)}).WithoutStack().Info("shown");
  l.AtLeast(logging::Level::Error).Warn("hidden as well");
  l.AtLeast(logging::Level::Debug).Debug("shown again");
  ASSERT_EQ(r.calls.size(), 2u);
  EXPECT_THAT(r.calls[0], HasSubstr("\tINFO\t"));
  EXPECT_THAT(r.calls[0], HasSubstr("shown"));
  EXPECT_THAT(r.calls[1], HasSubstr("\tDEBUG\t"));
}

TEST(Logger, RateLimitWritesEachMessageOncePerWindowAndCountsTheRest) {
  Recorder r;
  auto limited = logging::Logger::Development(r.Writer()).With({logging::String("plugin", "p")}).WithRateLimit(200ms);
  auto worker1 = limited.With({logging::Int("w", 1)});
  auto worker2 = limited.With({logging::Int("w", 2)});
  for (int i = 0; i < 50; i++) (i % 2 ? worker1 : worker2).Error("read failed.", {logging::Int("i", i)});
  worker1.Info("read failed.");  // another level is another line
  worker1.Error("another failure.");
  ASSERT_EQ(r.calls.size(), 3u) << "the workers of one plugin share the limit";
  std::this_thread::sleep_for(250ms);
  worker1.Error("read failed.", {logging::Int("i", 99)});
  ASSERT_EQ(r.calls.size(), 4u);
  auto e = ParseEntry(r.calls.back());
  ASSERT_TRUE(e && e->fields);
  EXPECT_THAT(*e->fields, ElementsAre(Member{"plugin", "p", true}, Member{"w", "1", false}, Member{"i", "99", false},
                                      Member{"more_like_it", "49", false}));
  // An unlimited logger of the same sink writes everything.
  auto plain = logging::Logger::Development(r.Writer());
  for (int i = 0; i < 5; i++) plain.Error("read failed.");
  EXPECT_EQ(r.calls.size(), 9u);
}

TEST(Logger, StackTraceStartsAtTheCaller) {
  Recorder r;
  logtest::WarnFromNamedFrame(logging::Logger::Development(r.Writer()));
  auto e = Only(r);
  ASSERT_FALSE(e.traceLines.empty());
  EXPECT_THAT(e.traceLines[0], testing::HasSubstr("logtest::WarnFromNamedFrame"));
  for (const auto& frame : e.traceLines) EXPECT_THAT(frame, testing::Not(testing::StartsWith("\tlogging::")));
}

TEST(Logger, CallerIsLastDirectoryAndFile) {
  struct Case {
    void (*log)(const logging::Logger&);
    std::string caller;
  };
  const Case cases[] = {
      {logtest::LogFromDeepPath, "transfer/read.cpp:42"},
      {logtest::LogFromBareName, "read.cpp:7"},
      {logtest::LogFromRelativePath, "transfer/read.cpp:9"},
  };
  for (const auto& c : cases) {
    Recorder r;
    c.log(logging::Logger::Development(r.Writer()));
    EXPECT_EQ(Only(r).caller, c.caller);
  }
}

TEST(Logger, EscapesKeysAndValues) {
  struct Case {
    std::string raw, json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\path\\", R"("C:\\path\\")"},
      {"a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")"},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"del\x7f", "\"del\x7f\""},
      {"h\xc3\xa9llo \xe2\x9c\x93", "\"h\xc3\xa9llo \xe2\x9c\x93\""},
      {"bad \xff\xfe utf8", "\"bad \xff\xfe utf8\""},
      {"</script> {}, :", R"("</script> {}, :")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Recorder r;
    logging::Logger::Development(r.Writer()).Info("m", {logging::String(c.raw, c.raw)});
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_THAT(r.calls[0], testing::EndsWith("\t{" + c.json + ": " + c.json + "}\n"));
    auto e = Only(r);
    ASSERT_TRUE(e.fields);
    EXPECT_THAT(*e.fields, ElementsAre(Member{c.raw, c.raw, true}));
  }
}

TEST(Logger, FieldKinds) {
  struct Case {
    logging::Field field;
    std::string json;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {logging::Int("i", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {logging::Int("i", 0), "0"},
      {logging::Uint("u", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {logging::Float("f", 0.1), "0.1"},
      {logging::Float("f", 1.0), "1"},
      {logging::Float("f", -2.5), "-2.5"},
      {logging::Float("f", 1e300), "1e+300"},
      {logging::Float("f", std::nan("")), R"("NaN")"},
      {logging::Float("f", inf), R"("+Inf")"},
      {logging::Float("f", -inf), R"("-Inf")"},
      {logging::Err(errors::Wrap(errors::New("inner \"x\""), "outer")), R"("outer: inner \"x\"")"},
      {logging::Err(errors::Error()), R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.field.Json(), c.json) << c.field.Key();
  }
  EXPECT_EQ(logging::Err(errors::New("e")).Key(), "error");
}

TEST(Logger, FloatTextRoundTrips) {
  for (double v : {0.1, 1.0 / 3, 123456.789e-20, 5e-324, std::numeric_limits<double>::max(), -0.0}) {
    auto text = logging::Float("f", v).Json();
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789.e+-"), std::string::npos) << text;
  }
}

TEST(Logger, ChildFieldsComeFirstInOrder) {
  Recorder r;
  auto root = logging::Logger::Development(r.Writer());
  auto a = root.With({logging::String("a", "1")});
  auto ab = a.With(std::vector<logging::Field>{logging::Int("b", 2), logging::Uint("c", 3)});
  auto other = a.With({logging::String("z", "sibling")});

  ab.Info("m", {logging::String("d", "4")});
  a.Info("m");
  other.Info("m", {logging::String("d", "5")});
  root.Info("m");

  ASSERT_EQ(r.calls.size(), 4u);
  std::vector<std::vector<Member>> fields;
  for (const auto& call : r.calls) {
    auto e = ParseEntry(call);
    ASSERT_TRUE(e) << call;
    fields.push_back(e->fields.value_or(std::vector<Member>{}));
  }
  EXPECT_THAT(fields[0], ElementsAre(Member{"a", "1", true}, Member{"b", "2", false}, Member{"c", "3", false},
                                     Member{"d", "4", true}));
  EXPECT_THAT(fields[1], ElementsAre(Member{"a", "1", true}));
  EXPECT_THAT(fields[2], ElementsAre(Member{"a", "1", true}, Member{"z", "sibling", true}, Member{"d", "5", true}));
  EXPECT_TRUE(fields[3].empty());
}

TEST(Logger, DiscardingDefaultWritesNothing) {
  logtest::StderrToFile capture;
  logging::Logger l;
  EXPECT_FALSE(l.Enabled());
  auto child = l.With({logging::String("k", "v")});
  EXPECT_FALSE(child.Enabled());
  for (const auto& x : {l, child}) {
    x.Debug("d");
    x.Info("i");
    x.Warn("w");
    x.Error("e", {logging::Err(errors::New("boom"))});
    x.Infof("n={}", 1);
  }
  EXPECT_EQ(capture.Take(), "");
}

TEST(Logger, DevelopmentWritesToStandardError) {
  logtest::StderrToFile capture;
  logging::Logger::Development().With({logging::String("k", "v")}).Info("to stderr");
  auto out = capture.Take();
  auto e = ParseEntry(out);
  ASSERT_TRUE(e) << out;
  EXPECT_EQ(e->message, "to stderr");
  EXPECT_THAT(*e->fields, ElementsAre(Member{"k", "v", true}));
}

TEST(Logger, Infof) {
  Recorder r;
  auto l = logging::Logger::Development(r.Writer()).With({logging::String("k", "v")});
  int line = __LINE__ + 1;
  l.Infof("TPS {}: {:.2f} {}", "transfer_basic", 12.345, std::string("end"));
  auto e = Only(r);
  EXPECT_EQ(e.level, "INFO");
  EXPECT_EQ(e.message, "TPS transfer_basic: 12.35 end");
  EXPECT_EQ(e.caller, "log/logger_test.cpp:" + std::to_string(line));
  EXPECT_THAT(*e.fields, ElementsAre(Member{"k", "v", true}));
}

TEST(Logger, MessageFromTemporaryString) {
  Recorder r;
  auto l = logging::Logger::Development(r.Writer());
  l.Warn(std::string("built ") + "at run time");
  EXPECT_EQ(Only(r).message, "built at run time");
}

TEST(Logger, ConcurrentEntriesStayWhole) {
  constexpr int kThreads = 8, kEntries = 200;
  Recorder r;
  auto root = logging::Logger::Development(r.Writer());
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&root, t] {
        auto l = root.With({logging::Int("thread", t)});
        for (int n = 0; n < kEntries; ++n) {
          // Every tenth is a warning, so multi-line entries are in the mix.
          if (n % 10 == 0) {
            l.Warn("entry", {logging::Int("n", n)});
          } else {
            l.Info("entry", {logging::Int("n", n)});
          }
        }
      });
    }
  }
  ASSERT_EQ(r.calls.size(), size_t{kThreads * kEntries});
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& call : r.calls) {
    auto e = ParseEntry(call);
    ASSERT_TRUE(e) << call;
    ASSERT_TRUE(e->fields && e->fields->size() == 2) << call;
    EXPECT_EQ(e->level == "WARN", !e->traceLines.empty());
    seen.emplace((*e->fields)[0].value, (*e->fields)[1].value);
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kEntries});
}

TEST(Logger, ConcurrentLoggersShareStandardErrorCleanly) {
  constexpr int kThreads = 6, kEntries = 150;
  logtest::StderrToFile capture;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Separate loggers and the line logger: only the process-wide lock keeps them apart.
        auto l = logging::Logger::Development().With({logging::Int("thread", t)});
        std::string padding(200, 'x');
        for (int n = 0; n < kEntries; ++n) {
          if (t % 2 == 0) {
            l.Info(padding, {logging::Int("n", n)});
          } else {
            logging::LinePrint(fmt::format("line {} {} {}", t, n, padding));
          }
        }
      });
    }
  }
  auto out = capture.Take();
  auto lines = testsupport::Split(out, '\n');
  ASSERT_EQ(lines.back(), "");
  lines.pop_back();
  ASSERT_EQ(lines.size(), size_t{kThreads * kEntries});
  const std::regex linePattern(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[-+]\d{4} line \d \d+ x{200}$)");
  for (const auto& line : lines) {
    if (line.find('\t') != std::string::npos) {
      auto e = ParseEntry(line + "\n");
      ASSERT_TRUE(e && e->message == std::string(200, 'x')) << line;
    } else {
      ASSERT_TRUE(std::regex_match(line, linePattern)) << line;
    }
  }
}

TEST(Logger, WriterExceptionDoesNotReachCaller) {
  int calls = 0;
  auto l = logging::Logger::Development([&calls](std::string_view) {
    ++calls;
    throw std::runtime_error("disk full");
  });
  EXPECT_NO_THROW(l.Info("a"));
  EXPECT_NO_THROW(l.Error("b"));
  EXPECT_EQ(calls, 2);
}

}  // namespace
