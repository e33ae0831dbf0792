// Entry point: the command word, the flags, the configuration, then the command itself.
// Everything here runs on the main thread; `run` hands over to the runner and the reporter.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "pkg/flag/flag.h"
#include "pkg/log/log.h"
#include "pkg/logutils/ctx.h"
#include "pkg/transfer/config.h"
#include "pkg/transfer/dsn_mask.h"
#include "pkg/transfer/tso.h"
#include "pkg/version/version.h"

namespace {

void PrintUsage(const std::string& self) {
  std::string text = "Usage: \n";
  text += "  " + self + " run -config=<path_to_config_file> -dsn=<dsn> [-replica-dsn=<replica-dsn>]\n";
  text += "  " + self + " prepare -config=<path_to_config_file> -dsn=<dsn> [-replica-dsn=<replica-dsn>]\n";
  text += "\n";
  text += "DSN format:\n";
  text += "  <username>:<password>@tcp(<address>:<port>)/<database>\n";
  text += "e.g.\n";
  text += "  -dsn='bank:<password>@tcp(127.0.0.1:3306)/test'\n";
  text += "  -dsn='bank:<password>@tcp(db.example.internal:4000)/transfer'\n";
  std::fputs(text.c_str(), stderr);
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
  auto maskDSN = [](std::string_view v) { return transfer::MaskDSN(v); };
  std::string* dsnFlag = flags.String("dsn", Env("MYSQL_TRANSFER_DSN"), "MySQL Data Source Name", maskDSN);
  std::string* configFlag = flags.String("config", Env("MYSQL_TRANSFER_CONFIG"), "Config file");
  std::string* replicaDsnFlag = flags.String("replica-dsn", Env("MYSQL_TRANSFER_REPLICA_DSN"),
                                             "MySQL Replica Data Source Name", maskDSN);
  (void)replicaDsnFlag;

  if (argc < 2) {
    PrintUsage(self);
    return 255;
  }
  const std::string command = Lower(argv[1]);
  if (command == "version") {
    std::cout << version::V() << std::endl;
    return 0;
  }
  if (command == "help") return 0;
  if (command != "run" && command != "prepare") {
    PrintUsage(self);
    return 255;
  }

  flags.ParseOrExit(std::vector<std::string>(argv + 2, argv + argc));

  errors::Result<transfer::Config> read = transfer::ReadConfigFile(*configFlag);
  if (!read) logging::LineFatal("read conf file failed.", read.error());
  transfer::Config& conf = *read;
  transfer::Normalize(conf);

  std::cout << "Start transfer test with config:\n" << transfer::EchoConfig(conf) << std::flush;

  logging::Logger logger = logging::Logger::Development();
  context::Context root = logutils::WithLogger(context::Context::Background(), logger);

  std::string dsn = !dsnFlag->empty() ? *dsnFlag : conf.dsn;
  if (dsn.empty()) logging::LineFatal("missing dsn (-dsn='...')");

  auto tso = transfer::NewTSO();
  (void)tso;
  (void)root;
  logging::LineFatal(fmt::format("{}: the database commands are not built yet", command));
}
