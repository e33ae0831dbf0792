// The report file as its readers parse it back: the documented keys and their types, null where
// nothing is known yet, no password anywhere, valid JSON whatever bytes a server handed us; and the
// file replaced whole, with clear errors for paths it cannot be written to.
#include "pkg/transfer/run/report_file.h"

#include <dirent.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pkg/transfer/core/config.h"
#include "tests/support/manual_clock.h"

using namespace std::chrono_literals;

namespace transfer {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Passwords with the characters that make a DSN hard to cut; each holds "S3cret".
const char* const kPasswords[] = {"Pr1m@ry:S3cret", "R3pl(ca@S3cret", "Fl4sh-S3cret", "D0wn/S3cret"};

Config ConfWithPasswords() {
  Config conf;
  conf.row_count = 100;
  conf.dsn = fmt::format("bank:{}@tcp(127.0.0.1:3306)/test", kPasswords[0]);
  conf.replica_session_hint.replica_dsn = fmt::format("ro:{}@tcp(127.0.0.2:3306)/test", kPasswords[1]);
  conf.replica_flashback_query.replica_dsn = fmt::format("ro:{}@tcp(127.0.0.3:3306)/test", kPasswords[2]);
  conf.check_cdc.downstream_dsn = fmt::format("cdc:{}@unix(/run/mysqld/mysqld.sock)/test", kPasswords[3]);
  conf.check_balance.enabled = true;
  conf.check_balance.threads = 2;
  conf.seed = 9007199254740993;  // beyond a double's integers: kept exact
  return conf;
}

// Two periods: in the first transfer_basic ran with failures and check_balance ran nothing; in the
// second only transfer_basic shows.
std::vector<Period> Series() {
  Period first{0, 10.002, {}};
  // The figures are rounds, rate, latency, failures by class and refusals. 1234 rounds in 10.002 s
  // make the rate of 123.38. In the failure array the second slot is aborted and the third
  // unavailable, as the expected JSON below shows.
  first.plugins["transfer_basic"] = {1234, 123.38, LatencyStats{1.21, 3.4, 5.6, 12.3}, {0, 3, 12, 0, 0}, 0};
  // No round succeeded, so there is no latency to give, yet four refusals were counted. Refusals
  // are kept apart from rounds and failures.
  first.plugins["check_balance"] = {0, 0, std::nullopt, {}, 4};
  Period second{10.002, 20.01, {}};
  second.plugins["transfer_basic"] = {10, 1, LatencyStats{1, 2, 3, 4}, {}, 0};
  return {first, second};
}

// A run that ended without an inconsistency. Tests that need another ending change their own copy.
// The duration is in milliseconds here and in seconds in the report, so 20010ms has to come out as
// 20.01.
RunSummary Ended() {
  RunSummary s;
  s.duration = 20010ms;
  s.stoppedBy = StopReason::kDuration;
  s.verdict = "no inconsistency found in 20.01s";
  s.plugins["transfer_basic"] = {2400, 119.9, LatencyStats{1.2, 3.3, 5.9, 40.2}, {0, 3, 0, 0, 0}, 0};
  s.committed = 2400;
  s.aborted = 3;
  s.readsChecked = 812;
  return s;
}

json Parse(const std::string& text) {
  // With exceptions turned off, a parse error gives a discarded value instead of a throw, so the
  // failure message can show the text that did not parse.
  json j = json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text;
  return j;
}

TEST(ReportJson, ARunInProgressHasTheSchemaAndNoSummaryYet) {
  const ReportHeader header{"2026-12-15T19:40:00.123Z", 10, ConfigJson(ConfWithPasswords())};
  const std::string text = ReportJson(header, Series(), nullptr, nullptr);
  EXPECT_THAT(text, Not(HasSubstr("S3cret"))) << "a password or a piece of one in the report";
  const json j = Parse(text);

  EXPECT_EQ(j["format"], 1);
  EXPECT_EQ(j["started_at"], "2026-12-15T19:40:00.123Z");
  EXPECT_EQ(j["period_seconds"], 10);
  ASSERT_TRUE(j["config"].is_object());
  EXPECT_EQ(j["config"]["row_count"], 100);
  // The seed the run drew with, so that it can be repeated.
  EXPECT_EQ(j["config"]["seed"].get<int64_t>(), 9007199254740993);
  // The user and the address stay readable; the password is masked.
  EXPECT_THAT(j["config"]["dsn"].get<std::string>(), MatchesRegex("bank:\\*+@tcp\\(127\\.0\\.0\\.1:3306\\)/test"));
  EXPECT_EQ(j["config"]["check_balance"], (json{{"enabled", true}, {"threads", 2}}));
  EXPECT_TRUE(j["summary"].is_null());
  EXPECT_TRUE(j["diagnosis"].is_null());
  EXPECT_TRUE(j["outcome"].is_null());
  EXPECT_TRUE(j["share"].is_null()) << "the whole bank";
  const json shared = Parse(ReportJson({"t", 10, "{}", Share{1, 3}}, {}, nullptr, nullptr));
  EXPECT_EQ(shared["share"], (json{{"index", 1}, {"of", 3}}));
  const ReportOutcome outcome{1, "Test failed. ..."};
  EXPECT_EQ(Parse(ReportJson({"t", 10, "{}"}, {}, nullptr, nullptr, &outcome))["outcome"],
            (json{{"status", 1}, {"line", "Test failed. ..."}}));

  ASSERT_TRUE(j["series"].is_array());
  ASSERT_EQ(j["series"].size(), 2u);
  const json& p0 = j["series"][0];
  EXPECT_EQ(p0["start"], 0.0);
  EXPECT_DOUBLE_EQ(p0["end"].get<double>(), 10.002);
  ASSERT_EQ(p0["plugins"].size(), 2u) << "every plugin of the period, also one without rounds";
  EXPECT_EQ(p0["plugins"]["transfer_basic"],
            (json{{"rounds", 1234},
                  {"rate", 123.38},
                  {"latency_ms", {{"p50", 1.21}, {"p95", 3.4}, {"p99", 5.6}, {"max", 12.3}}},
                  {"failures", {{"aborted", 3}, {"unavailable", 12}}},
                  {"refused", 0}}));
  EXPECT_EQ(
      p0["plugins"]["check_balance"],
      (json{{"rounds", 0}, {"rate", 0.0}, {"latency_ms", nullptr}, {"failures", json::object()}, {"refused", 4}}));
  EXPECT_EQ(j["series"][1]["plugins"]["transfer_basic"]["failures"], json::object());

  // Without a configuration that parses, still an object, not a broken file.
  EXPECT_TRUE(Parse(ReportJson({"t", 10, "not json {"}, {}, nullptr, nullptr))["config"].is_object());
  EXPECT_EQ(Parse(ReportJson({"t", 10, "{}"}, {}, nullptr, nullptr))["series"], json::array());
}

TEST(ReportJson, AnEndedRunHasItsSummaryAndDiagnosis) {
  const RunSummary summary = Ended();
  Diagnosis d;
  d.headline = "1 account differs from the source of truth at ts 25";
  d.lines = {"account 9: read balance 95", "account 9: the snapshot at 25 missed transfer a/2"};
  d.findings = {{9, "missed", "a/2", "the snapshot at 25 missed transfer a/2 committed at 20 < 25"}};
  const json j = Parse(ReportJson({"t", 10, "{}"}, Series(), &summary, &d));

  EXPECT_EQ(j["summary"], (json{{"duration_seconds", 20.01},
                                {"stopped_by", "duration"},
                                {"inconsistency", false},
                                {"verdict", "no inconsistency found in 20.01s"},
                                {"plugins",
                                 {{"transfer_basic",
                                   {{"rounds", 2400},
                                    {"rate", 119.9},
                                    {"latency_ms", {{"p50", 1.2}, {"p95", 3.3}, {"p99", 5.9}, {"max", 40.2}}},
                                    {"failures", {{"aborted", 3}}},
                                    {"refused", 0}}}}},
                                {"transfers", {{"committed", 2400}, {"aborted", 3}, {"indeterminate", 0}}},
                                {"reads_checked", 812},
                                {"prepared_branches_left", json::array()},
                                {"shards", json::array()}}));
  EXPECT_EQ(j["diagnosis"]["headline"], d.headline);
  EXPECT_EQ(j["diagnosis"]["lines"], json(d.lines));
  EXPECT_EQ(j["diagnosis"]["findings"],
            (json::array({{{"account", 9},
                           {"kind", "missed"},
                           {"transfer", "a/2"},
                           {"sentence", "the snapshot at 25 missed transfer a/2 committed at 20 < 25"}}})));

  // Every way a run stops is named as documented.
  const struct {
    StopReason r;
    const char* name;
  } reasons[] = {{StopReason::kDuration, "duration"},
                 {StopReason::kSignal, "signal"},
                 {StopReason::kFailure, "failure"},
                 {StopReason::kInconsistency, "inconsistency"}};
  for (const auto& r : reasons) {
    RunSummary s = Ended();
    s.stoppedBy = r.r;
    s.inconsistency = r.r == StopReason::kInconsistency;
    const json got = Parse(ReportJson({"t", 10, "{}"}, {}, &s, nullptr))["summary"];
    EXPECT_EQ(got["stopped_by"], r.name);
    EXPECT_EQ(got["inconsistency"], s.inconsistency);
  }
}

// Behind a sharded front the summary carries each shard's figures and the branches it holds with
// the front's decision, and the quiescent check how long it held the transfers.
TEST(ReportJson, TheSummaryShowsTheShardsAndTheTransfersHeld) {
  RunSummary summary = Ended();
  PluginFigures quiesced;
  quiesced.rounds = 4;
  quiesced.holds = 4;
  quiesced.held = 1500ms;
  quiesced.longestHold = 900ms;
  summary.plugins["check_quiesced"] = quiesced;
  summary.shards = {
      {.number = 1, .name = "127.0.0.2:3306", .rows = 4, .balance = 4001, .versions = 9, .error = "", .branches = {}},
      {.number = 2,
       .name = "127.0.0.3:3306",
       .rows = 3,
       .balance = 2999,
       .versions = 8,
       .error = "",
       .branches = {{"'2e','1',1", false, {FrontDecision::kCommit, "COMMIT", {}}}}},
      {.number = 3, .name = "127.0.0.4:3306", .rows = {}, .balance = {}, .versions = {}, .error = "Error 2003",
       .branches = {}}};
  const json j = Parse(ReportJson({"t", 10, "{}"}, Series(), &summary, nullptr));
  EXPECT_EQ(j["summary"]["plugins"]["check_quiesced"]["transfers_held"],
            (json{{"times", 4}, {"seconds", 1.5}, {"longest_seconds", 0.9}}));
  EXPECT_FALSE(j["summary"]["plugins"]["transfer_basic"].contains("transfers_held"));
  const json& shards = j["summary"]["shards"];
  ASSERT_EQ(shards.size(), 3u);
  EXPECT_EQ(shards[0], (json{{"number", 1}, {"server", "127.0.0.2:3306"}, {"rows", 4}, {"balance", 4001},
                             {"versions", 9}, {"prepared", json::array()}}));
  EXPECT_EQ(shards[1]["prepared"], (json::array({{{"id", "'2e','1',1"},
                                                  {"own", false},
                                                  {"front", "COMMIT"},
                                                  {"decision", "which the front decided to commit"}}})));
  EXPECT_EQ(shards[2], (json{{"number", 3}, {"server", "127.0.0.4:3306"}, {"error", "Error 2003"},
                             {"prepared", json::array()}}));
}

TEST(ReportJson, TextThatIsNotUtf8StillMakesValidJson) {
  RunSummary s = Ended();
  // The bytes ff and fe occur nowhere in UTF-8, and 80 is a continuation byte with no lead byte
  // before it. By default nlohmann's dump throws on such text, which would cost the whole report.
  s.verdict = "inconsistency found after 2s: row \xff\xfe\x80 bad";
  Diagnosis d;
  d.headline = "balance \xc3";  // a sequence cut short
  // ed a0 80 would decode to U+D800, a surrogate, which UTF-8 does not allow even though the bytes
  // have the shape of a three-byte sequence.
  d.lines = {"\xed\xa0\x80 a surrogate", "fine"};
  // The transfer name is split into two literals because a hex escape takes every hex digit that
  // follows: joined, "\xffce" would be read as one escape too large for a char.
  d.findings = {{1, "torn",
                 "tr\xff"
                 "ce/3",
                 "sentence \xfe"}};
  std::vector<Period> series = Series();
  // Plugin names become object keys, so this puts the bad byte in a key and not only in values.
  // The plugin must still be counted below, as the third of the period.
  series[0].plugins["plugin\xff"] = {};
  Config conf;
  conf.dsn = "user:pw@tcp(127.0.0.1:3306)/db\xff";
  const std::string text = ReportJson({"t", 10, ConfigJson(conf)}, series, &s, &d);
  const json j = Parse(text);
  ASSERT_TRUE(j.is_object());
  // Only the readable start of the verdict is compared, which leaves open what stands in for the
  // bad bytes.
  EXPECT_THAT(j["summary"]["verdict"].get<std::string>(), HasSubstr("inconsistency found after 2s: row "));
  EXPECT_EQ(j["diagnosis"]["lines"][1], "fine");
  EXPECT_EQ(j["diagnosis"]["findings"][0]["account"], 1);
  EXPECT_EQ(j["series"][0]["plugins"].size(), 3u);
  EXPECT_THAT(text, Not(HasSubstr(":pw@")));
}

// A fresh folder of its own, removed with what is in it.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/report_file_test.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }

  // readdir returns entries in no fixed order, so callers compare the names without regard to
  // order. The "." and ".." entries are dropped because every folder has them.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(path.c_str())) {
      while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      ::closedir(d);
    }
    return out;
  }
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The probe of a start writes nothing where a running run's report is, and leaves nothing beside.
TEST(ProbeReportWrite, TellsWhetherTheReportCouldBeWrittenAndTouchesNothing) {
  TempDir dir;
  const std::string path = dir.path + "/report.json";
  ASSERT_FALSE(WriteFileAtomically(path, "the running run's\n"));
  EXPECT_FALSE(ProbeReportWrite(path));
  EXPECT_EQ(Slurp(path), "the running run's\n");
  EXPECT_FALSE(ProbeReportWrite(dir.path + "/new.json"));
  EXPECT_THAT(dir.Names(), UnorderedElementsAre("report.json"));
  EXPECT_EQ(ProbeReportWrite(dir.path + "/no/such/r.json").Message(),
            "report_file " + dir.path + "/no/such/r.json: No such file or directory");
}

TEST(WriteFileAtomically, WritesThenReplacesWholeAndLeavesNothingBeside) {
  TempDir dir;
  const std::string path = dir.path + "/report.json";
  ASSERT_FALSE(WriteFileAtomically(path, "a longer first version\n"));
  EXPECT_EQ(Slurp(path), "a longer first version\n");
  // The second text is shorter on purpose: writing over the old file without truncating it would
  // leave the end of the first version behind.
  ASSERT_FALSE(WriteFileAtomically(path, "short\n"));
  EXPECT_EQ(Slurp(path), "short\n");
  ASSERT_FALSE(WriteFileAtomically(path, ""));
  EXPECT_EQ(Slurp(path), "");
  // 3 << 20 is 3145728 bytes, far more than a stream or pipe buffer usually holds, so the content
  // cannot count on going out in one small piece.
  const std::string big(3 << 20, 'x');
  ASSERT_FALSE(WriteFileAtomically(path, big));
  EXPECT_EQ(Slurp(path).size(), big.size());
  // After four writes only the target may remain; a temporary file left by any of them would show
  // up here.
  EXPECT_THAT(dir.Names(), UnorderedElementsAre("report.json"));
}

TEST(WriteFileAtomically, APathItCannotWriteIsAnErrorNamingIt) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir.path + "/folder").c_str(), 0755), 0);
  struct Case {
    std::string name, path, reason;
  };
  const Case cases[] = {
      {"a missing folder", dir.path + "/missing/report.json", "No such file or directory"},
      {"a folder", dir.path + "/folder", "not a regular file"},
      {"empty", "", "not a path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const errors::Error err = WriteFileAtomically(c.path, "{}\n");
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(c.path));
    EXPECT_THAT(err.Message(), HasSubstr(c.reason));
  }
  // The folder is untouched and no temporary file is left beside it.
  EXPECT_THAT(dir.Names(), UnorderedElementsAre("folder"));
}

// The write replaces what is at the path whole: a device node (as root, /dev/null for every process
// of the machine), a FIFO or a link would become a regular file. Each is refused and left as it was.
TEST(WriteFileAtomically, WhatIsNoRegularFileIsRefusedAndLeftAlone) {
  TempDir dir;
  const std::string target = dir.path + "/target.json";
  ASSERT_FALSE(WriteFileAtomically(target, "the target\n"));
  ASSERT_EQ(::symlink(target.c_str(), (dir.path + "/link.json").c_str()), 0);
  ASSERT_EQ(::symlink("/proc/self/fd/1", (dir.path + "/stdout").c_str()), 0);
  ASSERT_EQ(::symlink((dir.path + "/nowhere").c_str(), (dir.path + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir.path + "/fifo").c_str(), 0600), 0);
  // A character device like /dev/null, where the system lets this process make one.
  const bool device = ::mknod((dir.path + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  struct Case {
    std::string name;
    mode_t type;
    std::string reason;
  };
  std::vector<Case> cases = {{"link.json", S_IFLNK, "a symbolic link"},
                             {"stdout", S_IFLNK, "a symbolic link"},
                             {"dangling", S_IFLNK, "a symbolic link"},
                             {"fifo", S_IFIFO, "not a regular file"}};
  if (device) cases.push_back({"null", S_IFCHR, "not a regular file"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path + "/" + c.name;
    const errors::Error err = WriteFileAtomically(path, "{}\n");
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(path));
    EXPECT_THAT(err.Message(), HasSubstr(c.reason));
    EXPECT_EQ(CheckReportPath(path).Message(), err.Message());
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
  }
  EXPECT_EQ(Slurp(target), "the target\n");
  EXPECT_FALSE(CheckReportPath(target));
  EXPECT_FALSE(CheckReportPath(dir.path + "/new.json"));
  std::vector<std::string> names = {"target.json", "link.json", "stdout", "dangling", "fifo"};
  if (device) names.push_back("null");
  EXPECT_THAT(dir.Names(), UnorderedElementsAreArray(names));
}

// The temporary file is made under a name nobody can guess and by this write alone, so that a file
// or link planted beside the report (as under the old name <path>.tmp<pid>) is never written
// through; the report is the operator's alone.
TEST(WriteFileAtomically, TheTemporaryFileIsNewPrivateAndUnguessable) {
  TempDir dir;
  const std::string path = dir.path + "/report.json";
  const std::string planted = dir.path + "/planted";
  ASSERT_FALSE(WriteFileAtomically(planted, "planted\n"));
  const std::string oldName = path + ".tmp" + std::to_string(::getpid());
  ASSERT_EQ(::symlink(planted.c_str(), oldName.c_str()), 0);
  ::umask(022);
  ASSERT_FALSE(WriteFileAtomically(path, "report\n"));
  EXPECT_EQ(Slurp(path), "report\n");
  EXPECT_EQ(Slurp(planted), "planted\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(dir.Names(), UnorderedElementsAre("report.json", "planted", oldName.substr(dir.path.size() + 1)));
}

// A DSN written where the report's path goes is not repeated with its password.
TEST(WriteFileAtomically, APathHoldingADsnIsMasked) {
  const errors::Error err = WriteFileAtomically("/nonexistent-dir/bank:Zq9@tcp(127.0.0.1:1)/test", "{}\n");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("bank:****@tcp(127.0.0.1:1)/test"));
  EXPECT_THAT(err.Message(), Not(HasSubstr("Zq9")));
}

// The first write replaces what is at the path whole: only a new name, an empty file or an earlier
// report of this driver is taken, never the configuration file under any name.
TEST(CheckReportTarget, TakesOnlyWhatTheReportMayReplace) {
  TempDir dir;
  const std::string conf = dir.path + "/run.toml";
  ASSERT_FALSE(WriteFileAtomically(conf, "row_count = 10\n"));
  ASSERT_EQ(::link(conf.c_str(), (dir.path + "/alias.json").c_str()), 0);
  const ReportHeader header{"2026-12-15T19:40:00.123Z", 10, "{}"};
  ASSERT_FALSE(WriteFileAtomically(dir.path + "/earlier.json", ReportJson(header, {}, nullptr, nullptr)));
  ASSERT_FALSE(WriteFileAtomically(dir.path + "/empty.json", ""));
  ASSERT_FALSE(WriteFileAtomically(dir.path + "/data.json", "{\"format\": 1, \"rows\": [1, 2, 3]}\n"));
  ASSERT_FALSE(WriteFileAtomically(dir.path + "/notes.txt", "secret plans\n"));
  ASSERT_FALSE(WriteFileAtomically(dir.path + "/later.json", "{\n \"format\": 12,\n \"started_at\": \"x\"}"));
  struct Case {
    std::string name;
    std::string reason;  // empty: taken
  };
  const Case cases[] = {
      {"new.json", ""},
      {"earlier.json", ""},
      {"later.json", ""},  // a later format of the same report
      {"empty.json", ""},
      {"run.toml", "the configuration file itself"},
      {"alias.json", "the configuration file itself"},
      {"data.json", "holds something other than a report of this driver"},
      {"notes.txt", "holds something other than a report of this driver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const errors::Error err = CheckReportTarget(dir.path + "/" + c.name, conf);
    if (c.reason.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("report_file " + dir.path + "/" + c.name + ": " + c.reason));
    EXPECT_THAT(err.Message(), Not(HasSubstr("secret"))) << "what the file holds is never repeated";
  }
  // The configuration given by a relative name is the same file.
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir(dir.path.c_str()), 0);
  EXPECT_THAT(CheckReportTarget(conf, "run.toml").Message(), HasSubstr("the configuration file itself"));
  ASSERT_EQ(::chdir(here), 0);
  // What CheckReportPath refuses is refused first.
  EXPECT_THAT(CheckReportTarget(dir.path, conf).Message(), HasSubstr("not a regular file"));
  EXPECT_EQ(Slurp(conf), "row_count = 10\n");
  EXPECT_EQ(Slurp(dir.path + "/notes.txt"), "secret plans\n");
}

// The report's stamp is the run clock's wall time, in UTC whatever the zone, to the millisecond.
TEST(ReportStamp, IsTheClocksWallTimeInUtc) {
  testsupport::ManualClock clock;
  clock.SetWall(std::chrono::system_clock::from_time_t(1625104800) + 250ms);
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(UtcNow(clock), "2021-07-01T02:00:00.250Z");
  clock.Advance(1500ms);
  EXPECT_EQ(UtcNow(clock), "2021-07-01T02:00:01.750Z");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace transfer
