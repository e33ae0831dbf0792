// Entry point: the command word, the flags, the configuration, then the command itself.
// Everything here runs on the main thread; `run` hands over to run.h once assembled.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/transfer/run.h"
#include "pkg/flag/flag.h"
#include "pkg/log/log.h"
#include "pkg/logutils/ctx.h"
#include "pkg/mysql/dsn.h"
#include "pkg/mysql/pool.h"
#include "pkg/transfer/run/assembly.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/core/connector.h"
#include "pkg/transfer/core/dsn_warning.h"
#include "pkg/transfer/run/prepare.h"
#include "pkg/transfer/txn/recover.h"
#include "pkg/transfer/core/tso.h"
#include "pkg/transfer/run/validate.h"
#include "pkg/version/version.h"

namespace {

void PrintUsage(const std::string& self, std::FILE* to = stderr) {
  std::string text = "Usage: \n";
  text += "  " + self + " run -config=<path_to_config_file> -dsn=<dsn> [-replica-dsn=<replica-dsn>]\n";
  text += "  " + self + " prepare -config=<path_to_config_file> -dsn=<dsn> [-replica-dsn=<replica-dsn>]\n";
  text += "\n";
  text += "DSN format:\n";
  text += "  <username>:<password>@tcp(<address>:<port>)/<database>\n";
  text += "e.g.\n";
  text += "  -dsn='bank:<password>@tcp(127.0.0.1:3306)/test'\n";
  text += "  -dsn='bank:<password>@tcp(db.example.internal:4000)/transfer'\n";
  std::fputs(text.c_str(), to);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argc > 0 ? argv[0] : "transfer";

  flag::FlagSet flags("general");
  auto maskDSN = [](std::string_view v) { return mysql::MaskDSN(v); };
  // An argument in the wrong place may be a DSN: complaints repeat it masked.
  flags.SetRedactor(maskDSN);
  std::string* dsnFlag = flags.String("dsn", Env("MYSQL_TRANSFER_DSN"), "MySQL Data Source Name", maskDSN);
  std::string* configFlag = flags.String("config", Env("MYSQL_TRANSFER_CONFIG"), "Config file");
  std::string* replicaDsnFlag = flags.String("replica-dsn", Env("MYSQL_TRANSFER_REPLICA_DSN"),
                                             "MySQL Replica Data Source Name", maskDSN);

  if (argc < 2) {
    PrintUsage(self);
    return 255;
  }
  const std::string command = Lower(argv[1]);
  if (command == "version") {
    std::cout << version::V() << std::endl;
    return 0;
  }
  if (command == "help") {
    PrintUsage(self, stdout);
    return 0;
  }
  if (command != "run" && command != "prepare") {
    PrintUsage(self);
    return 255;
  }

  flags.ParseOrExit(std::vector<std::string>(argv + 2, argv + argc));

  std::vector<std::string> unknownKeys;
  errors::Result<transfer::Config> read = transfer::ReadConfigFile(*configFlag, &unknownKeys);
  if (!read) logging::LineFatal("read conf file failed.", read.error());
  transfer::Normalize(*read);
  // Read-only from here on, shared by every plugin.
  const auto confPtr = std::make_shared<const transfer::Config>(std::move(*read));
  const transfer::Config& conf = *confPtr;

  std::cout << "Start transfer test with config:\n" << transfer::EchoConfig(conf) << std::flush;

  logging::Logger logger = logging::Logger::Development();
  context::Context root = logutils::WithLogger(context::Context::Background(), logger);
  for (const std::string& line : unknownKeys) {
    logger.WithoutStack().Warn("Unknown configuration key.", {logging::String("key", line)});
  }

  std::string dsn = !dsnFlag->empty() ? *dsnFlag : conf.dsn;
  if (dsn.empty()) logging::LineFatal("missing dsn (-dsn='...')");

  auto opened = mysql::Pool::Open(dsn);
  if (!opened) logger.Fatal("Connect failed.", {logging::Err(opened.error())});
  transfer::WarnIgnoredDSNParams(logger, "primary", dsn);
  std::shared_ptr<mysql::Pool> db = *opened;
  db->SetMaxIdleConns(transfer::kMaxIdleConns);
  db->SetMaxOpenConns(transfer::kMaxOpenConns);

  if (errors::Error err = command == "run" ? transfer::ValidateForRun(conf) : transfer::ValidateLayout(conf)) {
    logging::LineFatal(err.Message());
  }

  std::shared_ptr<transfer::TSO> tso = transfer::NewTSO();

  if (conf.for_mysql) {
    if (auto r = db->Exec(root, "SET GLOBAL TRANSACTION ISOLATION LEVEL REPEATABLE READ"); !r) {
      logger.Warn("Set transaction level failed.", {logging::Err(r.error())});
    }
  }
  // Branches that a stopped run left prepared hold their row locks into this run, on any server.
  transfer::RecoverAtStart(root, *db, transfer::RecoverOptionsFor(conf, *tso));

  if (command == "prepare") {
    if (errors::Error err = transfer::PrepareData(root, *db, conf, std::cout)) {
      logging::LineFatal("Prepare failed.", err);
    }
    logger.Info("Table and data prepared");
    db->Close();
    return 0;
  }

  if (conf.enable_ssot && conf.transfer_one_phase.enabled) {
    logger.Warn("One-phase transfers carry no commit timestamp to the server: the moment they become "
                "visible may differ from the one the source of truth records.");
  }
  // A DSN naming several nodes: each gets a pool of its own and its share of every plugin.
  std::vector<transfer::Node> nodes;
  if (auto parsed = mysql::ParseDSN(dsn); parsed && parsed->endpoints.size() > 1) {
    for (size_t i = 0; i < parsed->endpoints.size(); i++) {
      std::shared_ptr<mysql::Pool> pool = mysql::Pool::Open(parsed->ForEndpoint(i));
      pool->SetMaxIdleConns(transfer::kMaxIdleConns);
      pool->SetMaxOpenConns(transfer::kMaxOpenConns);
      nodes.push_back({parsed->EndpointName(i), std::move(pool)});
    }
  }
  auto assembled = transfer::AssembleRun(
      root, confPtr, db, tso, *replicaDsnFlag, [](std::string_view d) { return mysql::Pool::Open(d); }, nodes);
  if (!assembled) {
    if (const auto* entry = errors::As<transfer::FatalEntry>(assembled.error())) {
      logger.Fatal(entry->message, {logging::Err(assembled.error().Unwrap())});
    }
    logging::LineFatal(assembled.error().Message());
  }

  return cmd::RunToTheEnd(root, conf, *assembled, logger);
}
