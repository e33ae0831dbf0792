// The command line as a user meets it: every exit status, what goes to which stream, that a
// password given anywhere is never printed, and that a signal during start-up ends it in order.
#include <signal.h>

#include <map>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/support/listener.h"
#include "tests/e2e/support/output.h"
#include "tests/e2e/support/process.h"

namespace {

using e2e::LastLine;

const std::string kBin = TRANSFER_BIN;

e2e::Outcome Transfer(std::vector<std::string> args, e2e::RunOptions opts = {}) {
  args.insert(args.begin(), kBin);
  for (const char* v : {"MYSQL_TRANSFER_DSN", "MYSQL_TRANSFER_CONFIG", "MYSQL_TRANSFER_REPLICA_DSN",
                        "MYSQL_TRANSFER_SHARD"}) {
    if (!opts.env.count(v)) opts.unset.push_back(v);
  }
  return e2e::Run(args, opts);
}

std::string Usage() {
  return "Usage: \n"
         "  " + kBin + " run -config=<path_to_config_file> -dsn=<dsn> [-replica-dsn=<replica-dsn>] [-shard=<i/n>]\n"
         "  " + kBin + " prepare -config=<path_to_config_file> -dsn=<dsn> [-replica-dsn=<replica-dsn>]\n"
         "  " + kBin + " merge <report_file> ...\n"
         "\n"
         "DSN format:\n"
         "  <username>:<password>@tcp(<address>:<port>)/<database>\n"
         "e.g.\n";
}

const std::string kListing =
    "Usage of general:\n"
    "  -config string\n"
    "    \tConfig file\n"
    "  -dsn string\n"
    "    \tMySQL Data Source Name\n"
    "  -replica-dsn string\n"
    "    \tMySQL Replica Data Source Name\n"
    "  -shard string\n"
    "    \tThis process's share of the bank, i/n: process i of n\n";

// "2026-12-15T06:06:11.408+0000 <text>\n": the log's own time format.
void ExpectLine(const std::string& err, const std::string& text) {
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4} )");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, stamp)) << err;
  EXPECT_EQ(err.substr(m.length(0), text.size()), text) << err;
}

TEST(CommandLine, CommandWords) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    bool usage;
  };
  const Case cases[] = {
      {{}, 255, "", true},
      {{"bogus"}, 255, "", true},
      {{"-dsn=x", "run"}, 255, "", true},  // a flag before the command word is taken for the word
      {{"HELP"}, 0, "usage", false},
      {{"help", "-config=x.toml"}, 0, "usage", false},
      {{"version"}, 0, "local\n", false},
      {{"Version", "-config=/nonexistent"}, 0, "local\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    e2e::Outcome o = Transfer(c.args);
    EXPECT_EQ(o.status, c.status);
    if (c.out == "usage") {
      EXPECT_EQ(o.out.substr(0, Usage().size()), Usage()) << "help prints the usage on standard output";
    } else {
      EXPECT_EQ(o.out, c.out);
    }
    if (c.usage) {
      EXPECT_EQ(o.err.substr(0, Usage().size()), Usage());
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 10);
    } else {
      EXPECT_EQ(o.err, "");
    }
  }
}

TEST(CommandLine, FlagErrorsAndHelp) {
  e2e::Outcome bad = Transfer({"run", "-x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "flag provided but not defined: -x\n" + kListing);
  EXPECT_EQ(bad.out, "");

  e2e::Outcome help = Transfer({"prepare", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, kListing);

  // version and help take the flags by the same rules.
  for (const std::string command : {"version", "help"}) {
    e2e::Outcome o = Transfer({command, "-x"});
    EXPECT_EQ(o.status, 2) << command;
    EXPECT_EQ(o.err, "flag provided but not defined: -x\n" + kListing);
    EXPECT_EQ(o.out, "");
  }

  e2e::Outcome missing = Transfer({"run", "-config"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err.substr(0, 34), "flag needs an argument: -config\nUs");
}

// Parsing stops at the first word that is no flag: what follows would be ignored, and the run
// would go to the database the environment names. Such a word is a bad flag, named (masked).
TEST(CommandLine, AStrayWordIsABadFlag) {
  const std::string conf = e2e::WriteTempFile("stray.toml", "[check_balance]\nenabled = true\nthreads = 1\n");
  e2e::RunOptions env;
  // Reaching for it would be a start that fails (4), never a bad flag.
  env.env["MYSQL_TRANSFER_DSN"] = "u:p@tcp(127.0.0.1:1)/db";
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  const Case cases[] = {
      {{"run", "-config=" + conf, "extra", "-dsn=u:Zq9@tcp(127.0.0.1:2)/b"}, "unexpected argument: extra"},
      {{"prepare", "-config=" + conf, "extra", "-config=" + conf}, "unexpected argument: extra"},
      {{"run", "stray"}, "unexpected argument: stray"},
      {{"run", "-config", conf, "--", "-dsn=u:Zq9@tcp(127.0.0.1:2)/b"},
       "unexpected argument: -dsn=u:****@tcp(127.0.0.1:2)/b"},
      {{"run", "-config", conf, "u:Zq9@tcp(127.0.0.1:2)/b"}, "unexpected argument: u:****@tcp(127.0.0.1:2)/b"},
      {{"version", "extra"}, "unexpected argument: extra"},
      {{"help", "-config=" + conf, "extra"}, "unexpected argument: extra"},
      {{"version", "u:Zq9@tcp(127.0.0.1:2)/b"}, "unexpected argument: u:****@tcp(127.0.0.1:2)/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    e2e::Outcome o = Transfer(c.args, env);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with(c.named + " (the commands take flags only)\nUsage of general:\n")) << o.err;
    EXPECT_EQ(o.err.find("Zq9"), std::string::npos) << o.err;
  }
}

TEST(CommandLine, ConfigurationFailures) {
  // The flag is named, not an empty path ("open : No such file or directory").
  for (const std::string command : {"run", "prepare"}) {
    e2e::Outcome none = Transfer({command});
    EXPECT_EQ(none.status, 4);
    EXPECT_EQ(none.out, "");
    ExpectLine(LastLine(none.err), "read conf file failed. -config is required: the path of the configuration file");
  }

  std::string bad = e2e::WriteTempFile("bad.toml", "[run_evict]\ninterval = 5\n");
  e2e::Outcome badDuration = Transfer({"run", "-config", bad});
  EXPECT_EQ(badDuration.status, 4);
  ExpectLine(badDuration.err, "read conf file failed. ");
  EXPECT_NE(badDuration.err.find("5"), std::string::npos) << badDuration.err;

  std::string empty = e2e::WriteTempFile("empty.toml", "");
  e2e::Outcome noDsn = Transfer({"prepare", "-config=" + empty});
  EXPECT_EQ(noDsn.status, 4);
  EXPECT_TRUE(noDsn.out.starts_with("Start transfer test with config:\nrow_count = 100\n")) << noDsn.out;
  ExpectLine(noDsn.err, "missing dsn (-dsn='...')");

  // The configuration file can come from the environment too.
  e2e::RunOptions env;
  env.env["MYSQL_TRANSFER_CONFIG"] = empty;
  e2e::Outcome viaEnv = Transfer({"run"}, env);
  EXPECT_EQ(viaEnv.status, 4);
  ExpectLine(viaEnv.err, "missing dsn (-dsn='...')");
}

TEST(CommandLine, RefusalsBeforeTheServerIsTouched) {
  // Port 1 refuses: any attempt to reach the server would end in a connection error instead.
  const std::string dsn = "-dsn=u:p@tcp(127.0.0.1:1)/db";
  std::string typo = e2e::WriteTempFile("typo.toml", "[check_balanc]\nenabled = true\nthreads = 1\n");
  e2e::Outcome nothing = Transfer({"run", "-config", typo, dsn});
  EXPECT_EQ(nothing.status, 4);
  EXPECT_NE(nothing.err.find("unknown section [check_balanc] is ignored (did you mean [check_balance]?)"),
            std::string::npos)
      << nothing.err;
  ExpectLine(nothing.err.substr(nothing.err.rfind('\n', nothing.err.size() - 2) + 1),
                  "invalid configuration: no plugin is enabled");

  std::string threads = e2e::WriteTempFile("threads.toml", "[transfer_simple]\nenabled = true\n");
  e2e::Outcome noThreads = Transfer({"run", "-config", threads, dsn});
  EXPECT_EQ(noThreads.status, 4);
  EXPECT_NE(noThreads.err.find("transfer_simple.threads must be between 1 and 4096"), std::string::npos)
      << noThreads.err;

  std::string huge = e2e::WriteTempFile("huge.toml", "row_count = 3000000000\n");
  e2e::Outcome prepare = Transfer({"prepare", "-config", huge, dsn});
  EXPECT_EQ(prepare.status, 4);
  EXPECT_NE(prepare.err.find("row_count must be between 0 and 2147483648"), std::string::npos) << prepare.err;
  EXPECT_EQ(prepare.err.find("Connect"), std::string::npos) << prepare.err;

  // Once grew to gigabytes and aborted, after prepare had dropped the table.
  for (const std::string partitions : {"100000000", "4611686018427387904"}) {
    std::string tables = e2e::WriteTempFile("tables.toml", "for_mysql = true\nrow_count = 2147483648\npartitions = " +
                                                               partitions + "\n[check_balance]\nenabled = true\n"
                                                               "threads = 1\n");
    for (const std::string command : {"prepare", "run"}) {
      SCOPED_TRACE(command + " " + partitions);
      e2e::Outcome o = Transfer({command, "-config", tables, dsn});
      EXPECT_EQ(o.status, 4) << o.err;
      ExpectLine(LastLine(o.err), "invalid configuration: partitions must be at most 1024 (got " + partitions + ")");
      EXPECT_EQ(o.err.find("Connect"), std::string::npos) << o.err;
    }
  }
  std::string none = e2e::WriteTempFile("none.toml", "row_count = 0\n[check_balance]\nenabled = true\nthreads = 1\n");
  e2e::Outcome zero = Transfer({"prepare", "-config", none, dsn});
  EXPECT_EQ(zero.status, 4) << zero.err;
  EXPECT_NE(zero.err.find("\"row_count\" = 0 would hold no account"), std::string::npos) << zero.err;
}

// The share comes from the flag, over its variable (which a scheduler's index sets), over the key,
// as the DSN does; what names no share of a bound, and a prepare by another share than 0, are
// refused before the server is touched.
TEST(CommandLine, TheShareIsTheFlagsOverTheVariablesOverTheKeys) {
  const std::string dsn = "-dsn=u:p@tcp(127.0.0.1:1)/db";
  const std::string config = e2e::WriteTempFile(
      "share.toml", "row_count = 30\nshard = \"0/2\"\n[transfer_simple]\nenabled = true\nthreads = 1\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string echoed;  // empty: refused
    std::string refusal;
  };
  const Case cases[] = {
      {"the key", {"run", "-config", config, dsn}, {}, "shard = \"0/2\"", ""},
      {"the variable", {"run", "-config", config, dsn}, {{"MYSQL_TRANSFER_SHARD", "1/2"}}, "shard = \"1/2\"", ""},
      {"the flag", {"run", "-config", config, dsn, "-shard=2/3"}, {{"MYSQL_TRANSFER_SHARD", "1/2"}},
       "shard = \"2/3\"", ""},
      {"a share past its count", {"run", "-config", config, dsn}, {{"MYSQL_TRANSFER_SHARD", "5/3"}}, "",
       "invalid -shard (or MYSQL_TRANSFER_SHARD): share \"5/3\" names process 5 of 3: processes are numbered from 0 "
       "to 2"},
      {"too many shares", {"run", "-config", config, dsn, "-shard=0/65"}, {}, "",
       "invalid -shard (or MYSQL_TRANSFER_SHARD): share \"0/65\" splits the bank among 65 processes: between 1 and "
       "64 may share it"},
      {"a share of one account", {"run", "-config", config, dsn, "-shard=1/29"}, {}, "",
       "invalid configuration: share 1/29 holds 1 of the 30 accounts"},
      {"a prepare by another share", {"prepare", "-config", config, dsn, "-shard=1/2"}, {}, "",
       "invalid configuration: prepare makes the whole bank, once: run it with share 0 or without a share (this is "
       "share 1/2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::RunOptions opts;
    opts.env = c.env;
    const e2e::Outcome o = Transfer(c.args, opts);
    EXPECT_EQ(o.status, 4) << o.err;
    if (c.echoed.empty()) {
      ExpectLine(LastLine(o.err), c.refusal);
    } else {
      EXPECT_NE(o.out.find("\n" + c.echoed + "\n"), std::string::npos) << o.out;
      EXPECT_NE(LastLine(o.err).find("Connect failed."), std::string::npos) << LastLine(o.err);
    }
  }
}

// `merge` reads the shares' reports as a user hands them over: one line per share, the summary of
// the bank, and the worst share's verdict and status.
TEST(CommandLine, MergeGivesOneVerdictForTheShares) {
  const auto report = [](const std::string& name, int index, int of, int status, const std::string& line) {
    return e2e::WriteTempFile(
        name, fmt::format(R"({{"format": 1, "started_at": "2027-01-05T10:00:00.000Z", "share": {{"index": {}, "of": {}}},
 "config": {{"row_count": 100, "shard": "{}/{}"}}, "series": [],
 "summary": {{"duration_seconds": 60.0, "plugins": {{"transfer_simple": {{"rounds": 10, "rate": 0.5}}}},
             "transfers": {{"committed": 10, "aborted": 1, "indeterminate": 0}}, "reads_checked": 4}},
 "diagnosis": null, "outcome": {{"status": {}, "line": "{}"}}}}
)",
                          index, of, index, of, status, line));
  };
  const std::string passed = "Test passed: no inconsistency found in 1m0s.";
  const std::string r0 = report("merge_r0.json", 0, 3, 0, passed);
  const std::string r1 = report("merge_r1.json", 1, 3, 0, passed);
  const std::string r2 = report("merge_r2.json", 2, 3, 0, passed);
  const std::string lost = report("merge_lost.json", 1, 3, 1, "Test failed. [lost commit]Inconsistency Detected");

  const e2e::Outcome all = Transfer({"merge", r0, r1, r2});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "");
  ExpectLine(LastLine(all.err), "Test passed: every share of the 3 shares passed, no inconsistency found.");
  EXPECT_NE(all.err.find("share 2/3 (" + r2 + "): " + passed), std::string::npos) << all.err;
  EXPECT_NE(all.err.find("Summary transfers: committed 30, aborted 3, indeterminate 0; full reads checked 12"),
            std::string::npos)
      << all.err;

  const e2e::Outcome failed = Transfer({"merge", r0, lost, r2});
  EXPECT_EQ(failed.status, 1) << failed.err;
  ExpectLine(LastLine(failed.err), "Test failed. share 1/3: [lost commit]Inconsistency Detected");

  const e2e::Outcome missing = Transfer({"merge", r0, r2});
  EXPECT_EQ(missing.status, 3) << missing.err;
  ExpectLine(LastLine(missing.err), "Test stopped (share 1/3 of 3 is missing), no inconsistency found.");

  const e2e::Outcome twice = Transfer({"merge", r0, r1, r1, r2, "/nonexistent/r.json"});
  EXPECT_EQ(twice.status, 3) << twice.err;
  EXPECT_NE(LastLine(twice.err).find("share 1/3 has 2 reports"), std::string::npos) << twice.err;
  EXPECT_NE(LastLine(twice.err).find("/nonexistent/r.json is no report (No such file or directory)"),
            std::string::npos)
      << twice.err;

  for (const std::vector<std::string>& bad : {std::vector<std::string>{"merge"}, {"merge", "-x", r0}}) {
    const e2e::Outcome o = Transfer(bad);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err.substr(0, Usage().size()), Usage());
  }
}

// A start that fails is no verdict on the database: its own status, never "Test failed.".
TEST(CommandLine, AServerThatCannotBeReachedIsAStartThatFailed) {
  // Port 1 refuses at once.
  const std::string dsn = "-dsn=u:p@tcp(127.0.0.1:1)/db";
  const std::string conf = e2e::WriteTempFile("reach.toml", "[check_balance]\nenabled = true\nthreads = 1\n");
  // The first statement takes the bank's lock: the connection fails there, before recovery or
  // prepare, and the last lines are the reason alone, without a stack trace.
  for (const std::string command : {"run", "prepare"}) {
    SCOPED_TRACE(command);
    e2e::Outcome o = Transfer({command, "-config", conf, dsn});
    EXPECT_EQ(o.status, 4) << o.err;
    ExpectLine(LastLine(o.err), "Connect failed. node 127.0.0.1:1: client error 2002: Can't connect to server on "
                                "'127.0.0.1'");
    EXPECT_EQ(o.err.find("Test "), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("\n\t"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("WARN"), std::string::npos) << o.err;
  }
}

// A signal at any moment of start-up, however early, ends it with a last line and the documented
// status. The server here never answers: an undisturbed start-up would wait out one connect for the
// recovery of leftover branches and another for the first read, 2 s each.
TEST(CommandLine, ASignalDuringStartUpEndsItInOrder) {
  using namespace std::chrono_literals;
  e2e::SilentListener server;
  ASSERT_NE(server.Port(), 0);
  const std::string dsn = "-dsn=u:p@tcp(127.0.0.1:" + std::to_string(server.Port()) + ")/db?timeout=2s";
  const std::string conf = e2e::WriteTempFile("startup.toml", "[check_balance]\nenabled = true\nthreads = 1\n");
  const std::string beforeRun = "Test stopped by signal before the run began: nothing was checked.";
  struct Case {
    std::string name;
    std::string command;
    std::vector<e2e::TimedSignal> signals;
    int status;
    std::string line;
    // A connect under way cannot be interrupted; what would follow it is cancelled.
    std::chrono::milliseconds within;
  };
  const Case cases[] = {
      {"SIGINT 10 ms after the start", "run", {{SIGINT, 10ms}}, 0, beforeRun, 3500ms},
      {"SIGTERM", "run", {{SIGTERM, 10ms}}, 0, beforeRun, 3500ms},
      {"SIGHUP", "run", {{SIGHUP, 10ms}}, 0, beforeRun, 3500ms},
      {"SIGTERM to prepare", "prepare", {{SIGTERM, 10ms}}, 3,
       "Prepare stopped by signal: the tables are not ready; run prepare again.", 3500ms},
      {"SIGINT during a connect", "run", {{SIGINT, 500ms}}, 0, beforeRun, 3500ms},
      {"a second signal during a connect, at once", "run", {{SIGINT, 500ms}, {SIGINT, 800ms}}, 130,
       "Test stopped at once by a second signal: before the run began, nothing was checked.", 1800ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::RunOptions opts;
    opts.signals = c.signals;
    opts.timeout = 20s;
    const auto start = std::chrono::steady_clock::now();
    e2e::Outcome o = Transfer({c.command, "-config", conf, dsn}, opts);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.status, c.status) << o.err;
    ExpectLine(LastLine(o.err), c.line);
    EXPECT_TRUE(LastLine(o.err).ends_with(c.line)) << LastLine(o.err);
    EXPECT_LT(took, c.within) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

TEST(CommandLine, PasswordsAreNeverPrinted) {
  const std::string secret = "s3cr3t-Pw@x";
  std::string conf = e2e::WriteTempFile(
      "secret.toml", "dsn = \"app:" + secret + "@tcp(127.0.0.1:1)/db\"\n[replica_read]\nreplica_dsn = \"r:" + secret +
                         "@tcp(127.0.0.1:2)/db\"\n[check_cdc]\ndownstream_dsn = \"d:" + secret +
                         "@tcp(127.0.0.1:3)/db\"\n");
  e2e::RunOptions env;
  env.env["MYSQL_TRANSFER_DSN"] = "env:" + secret + "@tcp(127.0.0.1:4)/db";
  env.env["MYSQL_TRANSFER_REPLICA_DSN"] = "rep:" + secret + "@tcp(127.0.0.1:5)/db";
  for (auto args : {std::vector<std::string>{"run", "-h"}, std::vector<std::string>{"run", "-nope"},
                    std::vector<std::string>{"prepare", "-config", conf}}) {
    e2e::Outcome o = Transfer(args, env);
    EXPECT_EQ(o.out.find("s3cr3t"), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find("s3cr3t"), std::string::npos) << o.err;
  }
  e2e::Outcome help = Transfer({"run", "-h"}, env);
  EXPECT_NE(help.err.find("(default \"env:****@tcp(127.0.0.1:4)/db\")"), std::string::npos) << help.err;
  e2e::Outcome echo = Transfer({"prepare", "-config", conf});
  EXPECT_NE(echo.out.find("dsn = \"app:****@tcp(127.0.0.1:1)/db\""), std::string::npos) << echo.out;
}

// Hostile forms: a DSN where a flag was expected, without an address or '@', with '@' in the
// password, in the environment and in the configuration. None of them may bring the password back.
TEST(CommandLine, PasswordsAreNeverPrintedInAnyForm) {
  const std::string pw = "Zq9-p@ss:w";
  std::string empty = e2e::WriteTempFile("empty.toml", "");
  std::string noAt = e2e::WriteTempFile("noat.toml", "dsn = \"app:" + pw + "\"\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string shown;  // a text the output must hold, showing the form was reached
  };
  const Case cases[] = {
      {{"run", "---dsn=app:" + pw + "@tcp(127.0.0.1:1)/db"},
       {},
       "bad flag syntax: ---dsn=app:****@tcp(127.0.0.1:1)/db"},
      {{"run", "-config=" + empty, "---dsn", "app:" + pw}, {}, "bad flag syntax: ---dsn\n"},
      {{"run", "-dsnn=app:" + pw + "@tcp(127.0.0.1:1)/db"}, {}, "flag provided but not defined: -dsnn\n"},
      {{"run", "-app:" + pw + "@tcp(127.0.0.1:1)/db"}, {}, "flag provided but not defined: -app:****@tcp("},
      {{"run", "-x", "-dsn", "app:" + pw}, {}, "flag provided but not defined: -x\n"},
      {{"prepare", "-config=" + empty, "-dsn", "app:" + pw}, {}, "Connect failed."},
      {{"prepare", "-config=" + empty, "-dsn", "app:" + pw + "@127.0.0.1:1/db"}, {}, "Connect failed."},
      {{"prepare", "-config", noAt}, {}, "dsn = \"app:****\""},
      // A DSN where the configuration's path goes, as a flag or from the environment.
      {{"run", "-config=app:" + pw + "@tcp(127.0.0.1:1)/db"},
       {},
       "read conf file failed. open app:****@tcp(127.0.0.1:1)/db: No such file or directory"},
      {{"prepare"},
       {{"MYSQL_TRANSFER_CONFIG", "app:" + pw + "@tcp(127.0.0.1:1)/db"}},
       "read conf file failed. open app:****@tcp(127.0.0.1:1)/db: No such file or directory"},
      {{"run", "-h"},
       {{"MYSQL_TRANSFER_CONFIG", "app:" + pw + "@tcp(127.0.0.1:1)/db"}},
       "(default \"app:****@tcp(127.0.0.1:1)/db\")"},
      {{"run", "-h"}, {{"MYSQL_TRANSFER_DSN", "app:" + pw}}, "(default \"app:****\")"},
      {{"run", "-h"},
       {{"MYSQL_TRANSFER_REPLICA_DSN", "app:" + pw + "@tcp(h:1)/d"}},
       "(default \"app:****@tcp(h:1)/d\")"},
      // no ':' before the port
      {{"run", "-nope"},
       {{"MYSQL_TRANSFER_DSN", "app:" + pw + "@tcp(127.0.0.1)/db"}},
       "(default \"app:****@tcp(127.0.0.1)/db\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    e2e::RunOptions opts;
    opts.env = c.env;
    opts.timeout = std::chrono::seconds(30);
    e2e::Outcome o = Transfer(c.args, opts);
    EXPECT_NE((o.out + o.err).find(c.shown), std::string::npos) << o.out << o.err;
    EXPECT_EQ(o.out.find("Zq9"), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find("Zq9"), std::string::npos) << o.err;
  }
}

// A DSN pasted into a key that takes no DSN, or a value of megabytes, is shown masked and cut, in
// the echo on standard output and in the error that refuses it.
TEST(CommandLine, ADsnInAnyKeyNeverReachesTheOutput) {
  const std::string dsn = "app:Zq9-secret@tcp(127.0.0.1:1)/db";
  const std::string masked = "app:****@tcp(127.0.0.1:1)/db";
  struct Case {
    std::string command, key;
    std::string last;  // what the last line holds
  };
  const Case cases[] = {
      {"run", "report_file", "report_file " + masked + ": No such file or directory"},
      {"run", "metrics_addr", "metrics_addr \"" + masked + "\": "},
      {"run", "isolation", "(got \"" + masked + "\")"},
      {"prepare", "create_table_suffix", "Connect failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string conf = e2e::WriteTempFile(
        "dsn_in_key.toml", c.key + " = \"" + dsn + "\"\n[check_balance]\nenabled = true\nthreads = 1\n");
    e2e::Outcome o = Transfer({c.command, "-config", conf, "-dsn=u:p@tcp(127.0.0.1:1)/db"});
    EXPECT_EQ(o.status, 4) << o.err;
    EXPECT_NE(o.out.find(c.key + " = \"" + masked + "\"\n"), std::string::npos) << o.out;
    EXPECT_NE(LastLine(o.err).find(c.last), std::string::npos) << LastLine(o.err);
    EXPECT_EQ(o.out.find("Zq9"), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find("Zq9"), std::string::npos) << o.err;
  }
  // Two megabytes where a word goes: neither the echo nor the refusal repeats it whole.
  const std::string huge(2 << 20, 'x');
  const std::string conf = e2e::WriteTempFile("huge_value.toml", "isolation = \"" + huge +
                                                                      "\"\n[check_balance]\nenabled = true\n");
  e2e::Outcome o = Transfer({"run", "-config", conf, "-dsn=u:p@tcp(127.0.0.1:1)/db"});
  EXPECT_EQ(o.status, 4);
  EXPECT_LT(o.out.size(), 16u << 10);
  EXPECT_LT(o.err.size(), 16u << 10);
  EXPECT_NE(LastLine(o.err).find("... (2097152 bytes in all)"), std::string::npos) << LastLine(o.err).substr(0, 200);
}

// A DSN pasted from an application starts, with one warning naming what it does not use.
TEST(CommandLine, IgnoredDSNParametersAreNamedOnce) {
  std::string empty = e2e::WriteTempFile("empty.toml", "");
  e2e::Outcome o = Transfer({"prepare", "-config=" + empty, "-dsn",
                             "app:pw@tcp(127.0.0.1:1)/db?parseTime=true&loc=Local&charset=utf8mb4,utf8&timeout=1s"});
  EXPECT_EQ(o.err.find("unknown parameter"), std::string::npos) << o.err;
  const std::string warning = "DSN parameters ignored: they mean nothing to this client.";
  const size_t at = o.err.find(warning);
  ASSERT_NE(at, std::string::npos) << o.err;
  EXPECT_EQ(o.err.find(warning, at + 1), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("\"params\": \"parseTime,loc\""), std::string::npos) << o.err;

  e2e::Outcome typo = Transfer({"prepare", "-config=" + empty, "-dsn", "app:pw@tcp(127.0.0.1:1)/db?parsetime=true"});
  EXPECT_EQ(typo.status, 4);
  EXPECT_NE(typo.err.find("did you mean parseTime?"), std::string::npos) << typo.err;
}

}  // namespace
