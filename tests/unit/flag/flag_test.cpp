#include "pkg/flag/flag.h"

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::ElementsAreArray;

struct Flags {
  flag::FlagSet set{"general"};
  std::string* dsn = set.String("dsn", "", "MySQL Data Source Name");
  std::string* config = set.String("config", "default.toml", "Config file");
};

struct ParseCase {
  const char* label;
  std::vector<std::string> args;
  flag::ParseStatus status;
  std::string message;
  // Checked only when parsing succeeds.
  std::string dsn = "";
  std::string config = "";
  std::vector<std::string> rest = {};
};

class ParseForms : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseForms, ValuesStatusAndRemainingArgs) {
  const ParseCase& c = GetParam();
  Flags f;
  flag::ParseResult r = f.set.Parse(c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.message, c.message);
  if (c.status == flag::ParseStatus::kOk) {
    EXPECT_EQ(*f.dsn, c.dsn);
    EXPECT_EQ(*f.config, c.config);
    EXPECT_THAT(f.set.Args(), ElementsAreArray(c.rest));
  }
  EXPECT_TRUE(f.set.Parsed());
}

using flag::ParseStatus;
const ParseCase kParseCases[] = {
    {"Nothing", {}, ParseStatus::kOk, "", "", "default.toml", {}},
    {"EqualsForm", {"-dsn=a:b@tcp(h:1)/d"}, ParseStatus::kOk, "", "a:b@tcp(h:1)/d", "default.toml", {}},
    {"SeparateValue", {"-dsn", "x"}, ParseStatus::kOk, "", "x", "default.toml", {}},
    {"TwoDashes", {"--dsn=x", "--config", "c.toml"}, ParseStatus::kOk, "", "x", "c.toml", {}},
    {"EmptyValueAfterEquals", {"-config="}, ParseStatus::kOk, "", "", "", {}},
    {"ValueMayContainEquals", {"-dsn=a=b"}, ParseStatus::kOk, "", "a=b", "default.toml", {}},
    {"ValueMayStartWithDash", {"-dsn", "-config"}, ParseStatus::kOk, "", "-config", "default.toml", {}},
    {"LastOccurrenceWins", {"-dsn=1", "-dsn=2"}, ParseStatus::kOk, "", "2", "default.toml", {}},
    {"StopsAtFirstNonFlag", {"-dsn=x", "run", "-config=y"}, ParseStatus::kOk, "", "x", "default.toml",
     {"run", "-config=y"}},
    {"LoneDashIsANonFlag", {"-", "-dsn=x"}, ParseStatus::kOk, "", "", "default.toml", {"-", "-dsn=x"}},
    {"DoubleDashIsConsumed", {"-dsn=x", "--", "-config=y"}, ParseStatus::kOk, "", "x", "default.toml",
     {"-config=y"}},
    {"Undefined", {"-x"}, ParseStatus::kError, "flag provided but not defined: -x"},
    {"UndefinedWithValue", {"--nope=1"}, ParseStatus::kError, "flag provided but not defined: -nope"},
    {"ThreeDashes", {"---x"}, ParseStatus::kError, "bad flag syntax: ---x"},
    {"EqualsFirst", {"-=x"}, ParseStatus::kError, "bad flag syntax: -=x"},
    {"DoubleDashEqualsFirst", {"--=x"}, ParseStatus::kError, "bad flag syntax: --=x"},
    {"MissingValue", {"-dsn=x", "-config"}, ParseStatus::kError, "flag needs an argument: -config"},
    {"ErrorAfterGoodFlag", {"-dsn=x", "-bad"}, ParseStatus::kError, "flag provided but not defined: -bad"},
    {"ShortHelp", {"-h"}, ParseStatus::kHelp, ""},
    {"LongHelp", {"-help"}, ParseStatus::kHelp, ""},
    {"DoubleDashHelp", {"--help"}, ParseStatus::kHelp, ""},
    {"DoubleDashShortHelp", {"--h"}, ParseStatus::kHelp, ""},
    {"HelpWithValue", {"-help=1"}, ParseStatus::kHelp, ""},
    {"HelpAfterNonFlagIsNotSeen", {"run", "-h"}, ParseStatus::kOk, "", "", "default.toml", {"run", "-h"}},
};

INSTANTIATE_TEST_SUITE_P(Flag, ParseForms, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(FlagSet, DefinedHelpFlagIsAnOrdinaryFlag) {
  flag::FlagSet set("s");
  std::string* h = set.String("h", "", "host");
  flag::ParseResult r = set.Parse({"-h", "db1", "-help"});
  EXPECT_EQ(r.status, ParseStatus::kHelp);  // -help is still the built-in
  EXPECT_EQ(*h, "db1");
}

TEST(FlagSet, UsageListsFlagsSortedWithQuotedAndDisplayedDefaults) {
  flag::FlagSet set("general");
  set.String("replica-dsn", "u:p@tcp(h:1)/d", "MySQL Replica Data Source Name",
             [](std::string_view v) { return "shown(" + std::string(v) + ")"; });
  set.String("dsn", "", "MySQL Data Source Name");
  set.String("config", "my \"conf\"\\x.toml\t", "Config file");
  set.String("multi", "", "first line\nsecond line");
  set.String("path", "", "read the `file` here");
  EXPECT_EQ(set.UsageText(),
            "Usage of general:\n"
            "  -config string\n"
            "    \tConfig file (default \"my \\\"conf\\\"\\\\x.toml\\t\")\n"
            "  -dsn string\n"
            "    \tMySQL Data Source Name\n"
            "  -multi string\n"
            "    \tfirst line\n"
            "    \tsecond line\n"
            "  -path file\n"
            "    \tread the file here\n"
            "  -replica-dsn string\n"
            "    \tMySQL Replica Data Source Name (default \"shown(u:p@tcp(h:1)/d)\")\n");
}

// Whatever an argument holds, a complaint repeats it only through the redactor; a value given to a
// flag is never repeated at all.
TEST(FlagSet, ComplaintsNeverRepeatASecret) {
  const auto hideAfterColon = [](std::string_view v) {
    const size_t colon = v.find(':');
    return colon == std::string_view::npos ? std::string(v) : std::string(v.substr(0, colon + 1)) + "****";
  };
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"---dsn=user:Zq9pw@tcp(h:1)/d"}, "bad flag syntax: ---dsn=user:****"},
      {{"--=user:Zq9pw"}, "bad flag syntax: --=user:****"},
      {{"-user:Zq9pw@tcp(h:1)/d"}, "flag provided but not defined: -user:****"},
      {{"-dsnn=user:Zq9pw@tcp(h:1)/d"}, "flag provided but not defined: -dsnn"},
      {{"-dsn", "user:Zq9pw@tcp(h:1)/d", "-x"}, "flag provided but not defined: -x"},
      {{"-config", "user:Zq9pw", "---"}, "bad flag syntax: ---"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args[0]);
    Flags f;
    f.set.SetRedactor(hideAfterColon);
    std::ostringstream out;
    f.set.SetOutput(out);
    flag::ParseResult r = f.set.Parse(args);
    EXPECT_EQ(r.status, ParseStatus::kError);
    EXPECT_EQ(r.message, message);
    EXPECT_EQ(f.set.ReportOutcome(r), 2);
    EXPECT_EQ(out.str().find("Zq9"), std::string::npos) << out.str();
  }
}

TEST(FlagSet, UnnamedSetHasPlainHeading) {
  flag::FlagSet set("");
  EXPECT_EQ(set.UsageText(), "Usage:\n");
}

TEST(FlagSet, ReportOutcomeWritesWhatExitOnErrorModeWrites) {
  Flags f;
  std::ostringstream out;
  f.set.SetOutput(out);
  const std::string listing =
      "Usage of general:\n"
      "  -config string\n"
      "    \tConfig file (default \"default.toml\")\n"
      "  -dsn string\n"
      "    \tMySQL Data Source Name\n";

  EXPECT_EQ(f.set.ReportOutcome(f.set.Parse({"-dsn=x"})), std::nullopt);
  EXPECT_EQ(out.str(), "");

  EXPECT_EQ(f.set.ReportOutcome(f.set.Parse({"-x"})), 2);
  EXPECT_EQ(out.str(), "flag provided but not defined: -x\n" + listing);

  out.str("");
  EXPECT_EQ(f.set.ReportOutcome(f.set.Parse({"--help"})), 0);
  EXPECT_EQ(out.str(), listing);
}

TEST(FlagSetDeathTest, RedefinitionIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        flag::FlagSet set("general");
        set.String("dsn", "", "");
        set.String("dsn", "", "");
      },
      "general flag redefined: dsn");
  EXPECT_DEATH(
      {
        flag::FlagSet set("general");
        set.String("a=b", "", "");
      },
      "contains =");
}

}  // namespace
