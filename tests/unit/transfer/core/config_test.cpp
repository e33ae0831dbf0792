#include "pkg/transfer/core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using namespace std::string_literals;

transfer::Config MustDecode(std::string_view text) {
  errors::Result<transfer::Config> c = transfer::DecodeConfig(text);
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return c.value_or(transfer::Config{});
}

std::string DecodeError(std::string_view text) {
  errors::Result<transfer::Config> c = transfer::DecodeConfig(text);
  EXPECT_FALSE(c.has_value()) << text;
  return c ? "" : c.error().Message();
}

const char kEmptyEcho[] = R"(row_count = 100
initial_balance = 1000
verbose = false
enable_cts = false
enable_async_commit = false
enable_ssot = false
for_mysql = false
isolation = "repeatable-read"
dsn = ""
shard_dsns = []
ignore_read_error = false
replica_strong_consistency = false
create_table_suffix = ""
prepare_drops_foreign_tables = false
partitions = 0
keep_going = false
give_up_after = "5m0s"
causal_reads = false
duration = "0s"
report_file = ""
metrics_addr = ""
seed = 42
shard = ""

[check_balance]
  enabled = false
  threads = 0

[check_quiesced]
  enabled = false
  interval = "0s"

[read_snapshot]
  enabled = false
  threads = 0

[read_too_old_snapshot]
  enabled = false
  threads = 0

[read_long]
  enabled = false
  threads = 0
  interval = "0s"
  total = "0s"

[transfer_basic]
  enabled = false
  threads = 0

[transfer_one_phase]
  enabled = false
  threads = 0

[transfer_two_xa]
  enabled = false
  threads = 0

[transfer_simple]
  enabled = false
  threads = 0

[transfer_optimistic]
  enabled = false
  threads = 0

[transfer_large]
  enabled = false
  threads = 0
  count = 0

[run_evict]
  enabled = false
  interval = "0s"

[run_purge]
  enabled = false
  interval = "0s"

[show_status]
  enabled = false
  interval = "0s"

[heartbeat]
  enabled = false
  interval = "0s"

[replica_read]
  enabled = false
  threads = 0
  replica_dsn = ""
  replica_read_hint = ""
  session_var = ""

[check_version]
  enabled = false
  threads = 0
  replica_dsn = ""
  replica_read_hint = ""
  session_var = ""

[session_hint]
  enabled = false
  threads = 0

[flashback_query]
  enabled = false
  threads = 0
  min_seconds = 0
  max_seconds = 0

[replica_session_hint]
  enabled = false
  threads = 0
  replica_dsn = ""
  replica_read_hint = ""
  session_var = ""

[replica_flashback_query]
  enabled = false
  threads = 0
  min_seconds = 0
  max_seconds = 0
  replica_dsn = ""
  replica_read_hint = ""
  session_var = ""

[check_cdc]
  enabled = false
  threads = 0
  downstream_dsn = ""
)";

TEST(Config, EmptyFileGetsDefaultsAndEchoesEveryKey) {
  transfer::Config c = MustDecode("");
  EXPECT_EQ(c, transfer::Config{});
  transfer::Normalize(c);
  EXPECT_EQ(c.row_count, 100);
  EXPECT_EQ(c.initial_balance, 1000);
  EXPECT_EQ(c.give_up_after, 5min);
  EXPECT_FALSE(c.keep_going);
  ASSERT_TRUE(c.seed.has_value());
  c.seed = 42;  // drawn: see SeedIsDrawnUnlessNamedAndShownAsUsed
  EXPECT_EQ(transfer::EchoConfig(c), kEmptyEcho);
}

TEST(Config, SeedIsDrawnUnlessNamedAndShownAsUsed) {
  transfer::Config named = MustDecode("seed = -7\n");
  transfer::Normalize(named);
  EXPECT_EQ(named.seed, -7);

  // Two runs without a seed differ (a clash is a 1 in 2^63 event), each showing the one it used.
  transfer::Config a = MustDecode(""), b = MustDecode("");
  EXPECT_EQ(transfer::EchoConfig(a).find("seed"), std::string::npos);  // TOML has no null
  EXPECT_THAT(transfer::ConfigJson(a), HasSubstr("\"seed\":null"));
  transfer::Normalize(a);
  transfer::Normalize(b);
  ASSERT_TRUE(a.seed && b.seed);
  EXPECT_NE(*a.seed, *b.seed);
  EXPECT_GE(*a.seed, 0);  // so that it reads back as written
  EXPECT_THAT(transfer::EchoConfig(a), HasSubstr(fmt::format("\nseed = {}\n", *a.seed)));
  EXPECT_THAT(transfer::ConfigJson(a), HasSubstr(fmt::format("\"seed\":{}", *a.seed)));
  // The echoed line, pasted into a file, repeats the run.
  const std::string echo = transfer::EchoConfig(a);
  const size_t line = echo.find("\nseed = ") + 1;
  EXPECT_EQ(MustDecode(echo.substr(line, echo.find('\n', line) - line)).seed, a.seed);
}

// Every key set, in an order and with spellings unlike the echo's; passwords hold '@'.
const char kFullFile[] = R"(
metrics_addr = "127.0.0.1:9464"
Report_File = "run.json"
duration = "20s"
give_up_after = "90s"
keep_going = true
partitions = 4
create_table_suffix = "PARTITION BY HASH(id) COMMENT \"a\\b\""
Prepare_Drops_Foreign_Tables = true
replica_strong_consistency = true
ignore_read_error = true
dsn = "root:pw@1@tcp(127.0.0.1:3306)/test"
Shard_DSNs = ["b:bpw1@tcp(127.0.0.2:3306)/test", "b:bpw2@unix(/run/b2.sock)/test"]
isolation = "read-committed"
for_mysql = true
enable_ssot = true
enable_async_commit = true
enable_cts = true
verbose = true
initial_balance = 7
row_count = 9
SEED = 9007199254740993
shard = "2/3"

[check_balance]
enabled = true
threads = 1
[check_quiesced]
enabled = true
interval = "2s"
[read_snapshot]
enabled = true
threads = 2
[read_too_old_snapshot]
enabled = true
threads = 3
[read_long]
enabled = true
threads = 4
interval = "1.5s"
total = "2m"
[transfer_basic]
enabled = true
threads = 5
[transfer_one_phase]
enabled = true
threads = 6
[transfer_two_xa]
enabled = true
threads = 7
[transfer_simple]
enabled = true
threads = 8
[transfer_optimistic]
enabled = true
threads = 21
[transfer_large]
enabled = true
threads = 9
count = 10
[run_evict]
enabled = true
interval = "1m30s"
[run_purge]
enabled = true
interval = "-5s"
[show_status]
enabled = true
interval = "10ms"
[heartbeat]
enabled = true
interval = 0
[replica_read]
enabled = true
threads = 11
replica_dsn = "r:rpw@tcp(127.0.0.2:3306)/test"
replica_read_hint = "/*+ hint */"
session_var = "SET a = 1"
[check_version]
enabled = true
threads = 12
replica_dsn = "v:vpw@tcp(127.0.0.3:3306)/test"
replica_read_hint = "h2"
session_var = "s2"
[session_hint]
enabled = true
threads = 13
[flashback_query]
enabled = true
threads = 14
min_seconds = 10
max_seconds = 20
[replica_session_hint]
enabled = true
threads = 15
replica_dsn = "s:spw@tcp(127.0.0.4:3306)/test"
replica_read_hint = "h3"
session_var = "s3"
[replica_flashback_query]
enabled = true
threads = 16
min_seconds = 1
max_seconds = 2
replica_dsn = "f:fpw@tcp(127.0.0.5:3306)/test"
replica_read_hint = "h4"
session_var = "tab\there"
[check_cdc]
enabled = true
threads = 17
downstream_dsn = "d:dpw@tcp(127.0.0.6:3306)/test"
)";

const char kFullEcho[] = R"(row_count = 9
initial_balance = 7
verbose = true
enable_cts = true
enable_async_commit = true
enable_ssot = true
for_mysql = true
isolation = "read-committed"
dsn = "root:****@tcp(127.0.0.1:3306)/test"
shard_dsns = ["b:****@tcp(127.0.0.2:3306)/test", "b:****@unix(/run/b2.sock)/test"]
ignore_read_error = true
replica_strong_consistency = true
create_table_suffix = "PARTITION BY HASH(id) COMMENT \"a\\b\""
prepare_drops_foreign_tables = true
partitions = 4
keep_going = true
give_up_after = "1m30s"
causal_reads = false
duration = "20s"
report_file = "run.json"
metrics_addr = "127.0.0.1:9464"
seed = 9007199254740993
shard = "2/3"

[check_balance]
  enabled = true
  threads = 1

[check_quiesced]
  enabled = true
  interval = "2s"

[read_snapshot]
  enabled = true
  threads = 2

[read_too_old_snapshot]
  enabled = true
  threads = 3

[read_long]
  enabled = true
  threads = 4
  interval = "1.5s"
  total = "2m0s"

[transfer_basic]
  enabled = true
  threads = 5

[transfer_one_phase]
  enabled = true
  threads = 6

[transfer_two_xa]
  enabled = true
  threads = 7

[transfer_simple]
  enabled = true
  threads = 8

[transfer_optimistic]
  enabled = true
  threads = 21

[transfer_large]
  enabled = true
  threads = 9
  count = 10

[run_evict]
  enabled = true
  interval = "1m30s"

[run_purge]
  enabled = true
  interval = "-5s"

[show_status]
  enabled = true
  interval = "10ms"

[heartbeat]
  enabled = true
  interval = "0s"

[replica_read]
  enabled = true
  threads = 11
  replica_dsn = "r:****@tcp(127.0.0.2:3306)/test"
  replica_read_hint = "/*+ hint */"
  session_var = "SET a = 1"

[check_version]
  enabled = true
  threads = 12
  replica_dsn = "v:****@tcp(127.0.0.3:3306)/test"
  replica_read_hint = "h2"
  session_var = "s2"

[session_hint]
  enabled = true
  threads = 13

[flashback_query]
  enabled = true
  threads = 14
  min_seconds = 10
  max_seconds = 20

[replica_session_hint]
  enabled = true
  threads = 15
  replica_dsn = "s:****@tcp(127.0.0.4:3306)/test"
  replica_read_hint = "h3"
  session_var = "s3"

[replica_flashback_query]
  enabled = true
  threads = 16
  min_seconds = 1
  max_seconds = 2
  replica_dsn = "f:****@tcp(127.0.0.5:3306)/test"
  replica_read_hint = "h4"
  session_var = "tab\there"

[check_cdc]
  enabled = true
  threads = 17
  downstream_dsn = "d:****@tcp(127.0.0.6:3306)/test"
)";

TEST(Config, FullFileDecodesEveryKeyAndEchoesItMasked) {
  transfer::Config c = MustDecode(kFullFile);
  // The record keeps the real passwords: only the echo hides them.
  EXPECT_EQ(c.dsn, "root:pw@1@tcp(127.0.0.1:3306)/test");
  EXPECT_EQ(c.replica_read.replica_dsn, "r:rpw@tcp(127.0.0.2:3306)/test");
  EXPECT_EQ(c.read_long.interval, 1500ms);
  EXPECT_EQ(c.run_purge.interval, -5s);
  EXPECT_EQ(c.replica_flashback_query.session_var, "tab\there");
  EXPECT_EQ(c.shard_dsns, (std::vector<std::string>{"b:bpw1@tcp(127.0.0.2:3306)/test", "b:bpw2@unix(/run/b2.sock)/test"}));
  EXPECT_EQ(c.check_quiesced.interval, 2s);
  EXPECT_THAT(transfer::ConfigJson(c), HasSubstr(R"("shard_dsns":["b:****@tcp(127.0.0.2:3306)/test","b:****@unix(/run/b2.sock)/test"])"));
  EXPECT_THAT(transfer::ConfigJson(c), Not(HasSubstr("bpw")));
  transfer::Config normalized = c;
  transfer::Normalize(normalized);
  EXPECT_EQ(normalized, c);  // nothing zero to replace
  EXPECT_EQ(transfer::EchoConfig(c), kFullEcho);
}

TEST(Config, EchoNeverHoldsAPassword) {
  transfer::Config c;
  const std::string secret = "S3cr@t:\"pw";
  c.dsn = "u:" + secret + "@tcp(127.0.0.1:1)/d";
  for (std::string* dsn : {&c.replica_read.replica_dsn, &c.check_version.replica_dsn,
                           &c.replica_session_hint.replica_dsn, &c.replica_flashback_query.replica_dsn,
                           &c.check_cdc.downstream_dsn}) {
    *dsn = c.dsn;
  }
  const std::string echo = transfer::EchoConfig(c);
  EXPECT_THAT(echo, Not(HasSubstr("S3cr")));
  EXPECT_THAT(echo, HasSubstr("dsn = \"u:****@tcp(127.0.0.1:1)/d\""));
}

// A DSN pasted into any key, and a value of megabytes, reach neither the echo nor the report whole.
TEST(Config, EveryTextIsMaskedAndCutInTheEchoAndTheJson) {
  transfer::Config c;
  const std::string dsn = "app:Zq9secret@tcp(127.0.0.1:1)/db";
  for (std::string* text : {&c.report_file, &c.metrics_addr, &c.isolation, &c.create_table_suffix,
                            &c.replica_read.replica_read_hint, &c.replica_read.session_var,
                            &c.replica_flashback_query.session_var}) {
    *text = dsn;
  }
  c.dsn = "u:Zq9" + std::string(2 << 20, 'x');
  c.check_version.replica_read_hint = std::string(2 << 20, 'h');
  for (const std::string& shown : {transfer::EchoConfig(c), transfer::ConfigJson(c)}) {
    EXPECT_EQ(shown.find("Zq9"), std::string::npos);
    EXPECT_LT(shown.size(), 16u << 10) << "a value of 2 MiB was shown whole";
    EXPECT_THAT(shown, HasSubstr("app:****@tcp(127.0.0.1:1)/db"));
    EXPECT_THAT(shown, HasSubstr(std::string(512, 'h') + "... (2097152 bytes in all)"));
  }
  EXPECT_THAT(transfer::EchoConfig(c), HasSubstr("report_file = \"app:****@tcp(127.0.0.1:1)/db\"\n"));
  EXPECT_THAT(transfer::EchoConfig(c), HasSubstr("dsn = \"u:****\"\n"));
  // A value that holds no DSN is shown as it is.
  transfer::Config plain;
  plain.replica_read.session_var = "SET @@time_zone = '+00:00'";
  EXPECT_THAT(transfer::EchoConfig(plain), HasSubstr("session_var = \"SET @@time_zone = '+00:00'\"\n"));
}

TEST(Config, ErrorsRepeatValuesMaskedAndCut) {
  const std::string huge(2 << 20, '9');
  for (const std::string& value : {std::string("u:Zq9secret@tcp(h:1)/d"), huge}) {
    auto decoded = transfer::DecodeConfig("[run_evict]\ninterval = \"" + value + "\"\n");
    ASSERT_FALSE(decoded);
    const std::string said = decoded.error().Message();
    EXPECT_EQ(said.find("Zq9"), std::string::npos) << said;
    EXPECT_LT(said.size(), 1024u);
    EXPECT_THAT(said, StartsWith("toml: line 2: key \"run_evict.interval\": time: invalid duration \""));
  }
  std::vector<std::string> unknown;
  ASSERT_TRUE(transfer::DecodeConfig(std::string(2 << 20, 'k') + " = 1\n", &unknown));
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_LT(unknown[0].size(), 1024u);
}

TEST(Config, EchoEscapesControlCharactersInTexts) {
  transfer::Config c;
  c.create_table_suffix = std::string("a\x01\x7f\b\f\r\n\"\\z\xc3\xa9", 12);
  EXPECT_THAT(transfer::EchoConfig(c),
              HasSubstr("create_table_suffix = \"a\\u0001\\u007F\\b\\f\\r\\n\\\"\\\\z\xc3\xa9\"\n"));
}

struct DurationCase {
  const char* value;  // as written after "interval = "
  std::chrono::nanoseconds want;
  const char* error;  // expected error text, or nullptr
};
void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.value; }

class DurationValues : public ::testing::TestWithParam<DurationCase> {};

TEST_P(DurationValues, ConvertThenParse) {
  const DurationCase& d = GetParam();
  const std::string text = std::string("[run_evict]\nenabled = true\ninterval = ") + d.value + "\n";
  if (d.error == nullptr) {
    EXPECT_EQ(MustDecode(text).run_evict.interval, d.want);
  } else {
    EXPECT_EQ(DecodeError(text), d.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Config, DurationValues,
    ::testing::Values(
        DurationCase{"\"1m30s\"", 90s, nullptr}, DurationCase{"\"5s\"", 5s, nullptr},
        DurationCase{"'-250ms'", -250ms, nullptr}, DurationCase{"0", 0s, nullptr},
        DurationCase{"-0", 0s, nullptr},
        DurationCase{"5", 0s, "toml: line 3: key \"run_evict.interval\": time: missing unit in duration \"5\""},
        DurationCase{"1.5", 0s, "toml: line 3: key \"run_evict.interval\": time: missing unit in duration \"1.500000\""},
        DurationCase{"inf", 0s, "toml: line 3: key \"run_evict.interval\": time: invalid duration \"+Inf\""},
        DurationCase{"nan", 0s, "toml: line 3: key \"run_evict.interval\": time: invalid duration \"NaN\""},
        DurationCase{"true", 0s, "toml: line 3: key \"run_evict.interval\": time: invalid duration \"true\""},
        DurationCase{"\"5x\"", 0s,
                     "toml: line 3: key \"run_evict.interval\": time: unknown unit \"x\" in duration \"5x\""},
        DurationCase{"\"\"", 0s, "toml: line 3: key \"run_evict.interval\": time: invalid duration \"\""},
        DurationCase{"[\"5s\"]", 0s, "toml: line 3: key \"run_evict.interval\" must be a duration, found an array"},
        DurationCase{"2024-01-01", 0s, "toml: line 3: key \"run_evict.interval\" must be a duration, found a date"}));

TEST(Config, DurationErrorKeepsTheParserErrorAsCause) {
  errors::Result<transfer::Config> c = transfer::DecodeConfig("[read_long]\ntotal = \"9\"\n");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Unwrap().Message(), "time: missing unit in duration \"9\"");
}

TEST(Config, KeysMatchIgnoringLetterCaseButExactWins) {
  transfer::Config c = MustDecode(
      "Row_Count = 5\n"
      "INITIAL_BALANCE = 6\n"
      "partitions = 1\n"
      "PARTITIONS = 2\n"
      "[Check_Balance]\n"
      "ENABLED = true\n"
      "Threads = 3\n");
  EXPECT_EQ(c.row_count, 5);
  EXPECT_EQ(c.initial_balance, 6);
  EXPECT_EQ(c.partitions, 1);
  EXPECT_TRUE(c.check_balance.enabled);
  EXPECT_EQ(c.check_balance.threads, 3);
}

TEST(Config, UnknownKeysAndSectionsAreIgnored) {
  transfer::Config c = MustDecode(
      "no_such_key = [1, 2]\n"
      "[check_balanse]\n"  // misspelt: its section keeps its zero values
      "enabled = true\n"
      "threads = 4\n"
      "[transfer_basic]\n"
      "enabled = true\n"
      "extra = \"x\"\n"
      "[transfer_basic.nested]\n"
      "threads = 9\n");
  EXPECT_EQ(c.check_balance, transfer::BasePluginConfig{});
  EXPECT_TRUE(c.transfer_basic.enabled);
  EXPECT_EQ(c.transfer_basic.threads, 0);
}

TEST(Config, UnknownKeysAndSectionsAreNamedWithTheNearestKnownName) {
  std::vector<std::string> unknown;
  errors::Result<transfer::Config> c = transfer::DecodeConfig(
      "row_count = 10\n"
      "Row_Count = 11\n"  // a known key in other letter case is not unknown
      "no_such_key = [1, 2]\n"
      "intial_balance = 5\n"
      "[check_balanc]\n"
      "enabled = true\n"
      "[transfer_basic]\n"
      "enabled = true\n"
      "thread = 4\n"
      "[transfer_basic.nested]\n"
      "threads = 9\n"
      "[zzz]\n",
      &unknown);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_THAT(unknown, ::testing::UnorderedElementsAre(
                           "line 3: unknown key \"no_such_key\" is ignored",
                           "line 4: unknown key \"intial_balance\" is ignored (did you mean \"initial_balance\"?)",
                           "line 5: unknown section [check_balanc] is ignored (did you mean [check_balance]?)",
                           "line 9: unknown key \"transfer_basic.thread\" is ignored (did you mean "
                           "\"transfer_basic.threads\"?)",
                           "line 10: unknown key \"transfer_basic.nested\" is ignored",
                           "line 12: unknown section [zzz] is ignored"));
  unknown.clear();
  ASSERT_TRUE(transfer::DecodeConfig("row_count = 1\n[heartbeat]\nenabled = true\n", &unknown).has_value());
  EXPECT_THAT(unknown, ::testing::IsEmpty());
}

TEST(Config, LargeTransferCountTakesAnyValue) {
  EXPECT_EQ(MustDecode("[transfer_large]\ncount = -99\n").transfer_large.count, -99);
}

struct TypeCase {
  const char* text;
  const char* error;
};
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.text; }

class WrongTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(WrongTypes, AreErrorsNamingTheKey) { EXPECT_EQ(DecodeError(GetParam().text), GetParam().error); }

INSTANTIATE_TEST_SUITE_P(
    Config, WrongTypes,
    ::testing::Values(
        TypeCase{"[check_balance]\nthreads = \"2\"\n",
                 "toml: line 2: key \"check_balance.threads\" must be an integer, found a string"},
        TypeCase{"row_count = 1.0\n", "toml: line 1: key \"row_count\" must be an integer, found a float"},
        TypeCase{"verbose = 1\n", "toml: line 1: key \"verbose\" must be a boolean, found an integer"},
        TypeCase{"dsn = 5\n", "toml: line 1: key \"dsn\" must be a string, found an integer"},
        TypeCase{"seed = \"7\"\n", "toml: line 1: key \"seed\" must be an integer, found a string"},
        TypeCase{"\n\nfor_mysql = \"true\"\n", "toml: line 3: key \"for_mysql\" must be a boolean, found a string"},
        TypeCase{"[Replica_Read]\nSession_Var = {a = 1}\n",
                 "toml: line 2: key \"Replica_Read.Session_Var\" must be a string, found a table"},
        TypeCase{"check_cdc = 3\n", "toml: line 1: key \"check_cdc\" must be a table, found an integer"},
        TypeCase{"[[heartbeat]]\nenabled = true\n",
                 "toml: line 1: key \"heartbeat\" must be a table, found an array"},
        TypeCase{"shard_dsns = \"u:p@tcp(h:1)/d\"\n",
                 "toml: line 1: key \"shard_dsns\" must be an array of strings, found a string"},
        TypeCase{"shard_dsns = [\n  \"u:p@tcp(h:1)/d\",\n  2,\n]\n",
                 "toml: line 3: key \"shard_dsns\" must be an array of strings, found an integer in it"}));

TEST(Config, SyntaxErrorsCarryThePosition) {
  // Absent, row_count takes its default; a 0 written out would silently become it.
  EXPECT_EQ(DecodeError("initial_balance = 5\nrow_count = 0\n"),
            "toml: line 2: key \"row_count\" = 0 would hold no account: name at least 1, or leave the key out for "
            "the default of 100");
  EXPECT_THAT(DecodeError("ROW_COUNT = 0\n"), StartsWith("toml: line 1: key \"ROW_COUNT\" = 0"));
  const std::string err = DecodeError("row_count = 1\nverbose = \n");
  EXPECT_THAT(err, StartsWith("toml: line 2, column "));
  EXPECT_THAT(DecodeError("[a]\n[a]\n"), StartsWith("toml: line 2, column "));
  EXPECT_THAT(DecodeError("x = \"\xff\"\n"), StartsWith("toml: line 1, column "));
}

struct NormalizeCase {
  const char* label;
  const char* text;
  int64_t row_count, initial_balance;
  std::chrono::nanoseconds interval, total;
};

class NormalizeCases : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeCases, ReplaceOnlyZeros) {
  const NormalizeCase& n = GetParam();
  transfer::Config c = MustDecode(n.text);
  transfer::Normalize(c);
  EXPECT_EQ(c.row_count, n.row_count);
  EXPECT_EQ(c.initial_balance, n.initial_balance);
  EXPECT_EQ(c.read_long.interval, n.interval);
  EXPECT_EQ(c.read_long.total, n.total);
}

INSTANTIATE_TEST_SUITE_P(
    Config, NormalizeCases,
    ::testing::Values(
        NormalizeCase{"Empty", "", 100, 1000, 0s, 0s},
        NormalizeCase{"NegativesStay", "row_count = -5\ninitial_balance = -1\n", -5, -1, 0s, 0s},
        NormalizeCase{"ReadLongOn", "[read_long]\nenabled = true\n", 100, 1000, 5s, 600s},
        NormalizeCase{"ReadLongOnKeepsSetValues", "[read_long]\nenabled = true\ninterval = \"-1s\"\ntotal = \"1h\"\n",
                      100, 1000, -1s, 1h},
        NormalizeCase{"ReadLongOffWithThreads", "[read_long]\nthreads = 3\n", 100, 1000, 0s, 0s},
        NormalizeCase{"ReadLongOffKeepsValues", "[read_long]\ninterval = \"2s\"\n", 100, 1000, 2s, 0s}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Config, QuiescedCheckTakesAnIntervalOfFiveSecondsWhenEnabled) {
  transfer::Config on = MustDecode("[check_quiesced]\nenabled = true\n");
  transfer::Config off = MustDecode("[check_quiesced]\ninterval = \"1s\"\n");
  transfer::Normalize(on);
  transfer::Normalize(off);
  EXPECT_EQ(on.check_quiesced.interval, 5s);
  EXPECT_EQ(off.check_quiesced.interval, 1s);
  EXPECT_FALSE(off.check_quiesced.enabled);
}

TEST(Config, NormalizedReadLongEchoesItsDefaults) {
  transfer::Config c = MustDecode("[read_long]\nenabled = true\n");
  transfer::Normalize(c);
  EXPECT_THAT(transfer::EchoConfig(c), HasSubstr("[read_long]\n  enabled = true\n  threads = 0\n"
                                                 "  interval = \"5s\"\n  total = \"10m0s\"\n"));
}

// The echo's form of a duration, and the key it reads back to: what the echo prints can be pasted
// into a configuration file and means the same.
TEST(Config, EchoOfDurations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0s, "\"0s\""},           {300ms, "\"300ms\""},       {5min, "\"5m0s\""},
      {90s, "\"1m30s\""},       {1500ms, "\"1.5s\""},       {-5s, "\"-5s\""},
      {2h + 1s, "\"2h0m1s\""},  {1ns, "\"1ns\""},           {2us, "\"2us\""},
      {std::chrono::nanoseconds(300000000001), "\"5m0.000000001s\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(transfer::EchoDuration(c.d), c.want);
    EXPECT_EQ(MustDecode(std::string("give_up_after = ") + c.want + "\n").give_up_after, c.d);
  }
  transfer::Config conf;
  conf.duration = 20s;
  EXPECT_THAT(transfer::EchoConfig(conf), HasSubstr("\nduration = \"20s\"\n"));
}

// A scratch directory removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/config_test.XXXXXX";
    path_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    for (const std::string& f : files_) std::remove(f.c_str());
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    files_.push_back(p);
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

TEST(ConfigFile, ReadsAndDecodesAFile) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string p = dir.Write("ok.toml", "row_count = 3\n[heartbeat]\nenabled = true\ninterval = \"1s\"\n");
  errors::Result<transfer::Config> c = transfer::ReadConfigFile(p);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->row_count, 3);
  EXPECT_EQ(c->heartbeat.interval, 1s);
}

TEST(ConfigFile, UnreadableFilesAreErrorsNamingPathAndReason) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string missing = dir.path() + "/missing.toml";
  struct Case {
    std::string path;
    std::string error;
  };
  for (const Case& c : {Case{missing, "open " + missing + ": No such file or directory"},
                        Case{"", "open : No such file or directory"},
                        Case{dir.path(), "open " + dir.path() + ": not a regular file"},
                        Case{"/dev/null", "open /dev/null: not a regular file"},
                        Case{"a\0b"s, "open a\0b: Invalid argument"s}}) {
    errors::Result<transfer::Config> r = transfer::ReadConfigFile(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(ConfigFile, AFifoIsRefusedWithoutWaitingForAWriter) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string fifo = dir.path() + "/conf.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without a writer, a blocking open would never return.
  auto read = std::async(std::launch::async, [&] { return transfer::ReadConfigFile(fifo); });
  if (read.wait_for(10s) != std::future_status::ready) {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the blocked open return
    read.wait();
    if (writer >= 0) ::close(writer);
    std::remove(fifo.c_str());
    FAIL() << "the open blocked on the FIFO";
  }
  errors::Result<transfer::Config> r = read.get();
  std::remove(fifo.c_str());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + fifo + ": not a regular file");
}

TEST(ConfigFile, DecodeErrorsNameTheFile) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string p = dir.Write("bad.toml", "[check_balance]\nthreads = \"2\"\n");
  errors::Result<transfer::Config> c = transfer::ReadConfigFile(p);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(),
            "decode " + p + ": toml: line 2: key \"check_balance.threads\" must be an integer, found a string");
}

}  // namespace
