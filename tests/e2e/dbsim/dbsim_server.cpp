#include "tests/e2e/dbsim/dbsim_server.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "tests/e2e/support/process.h"

namespace e2e {

namespace {

std::string RandomPassword() {
  std::random_device rd;
  std::string out = "sim-";
  for (int i = 0; i < 16; i++) out += "0123456789abcdef"[rd() % 16];
  return out;
}

}  // namespace

DbSim::DbSim(const std::vector<std::string>& options) : password_(RandomPassword()) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp ? tmp : "/tmp") + "/transfer-dbsim.XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  std::vector<std::string> argv = {DBSIM_SH, "start", dir_, "--replica-port", "0", "--downstream-port", "0"};
  argv.insert(argv.end(), options.begin(), options.end());
  RunOptions opts;
  opts.env["DBSIM_BIN"] = DBSIM_BIN;
  opts.env["DBSIM_PASSWORD"] = password_;
  opts.timeout = std::chrono::seconds(30);
  Outcome started = Run(argv, opts);
  if (started.status != 0) {
    error_ = "dbsim.sh start failed: " + started.err;
    return;
  }
  std::ifstream env(dir_ + "/env");
  for (std::string line; std::getline(env, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "DBSIM_PORT") port_ = value;
    if (key == "DBSIM_REPLICA_PORT") replicaPort_ = value;
    if (key == "DBSIM_DOWNSTREAM_PORT") downstreamPort_ = value;
  }
  if (port_ <= 0) error_ = "no port in " + dir_ + "/env";
}

DbSim::~DbSim() {
  if (dir_.empty()) return;
  if (std::filesystem::exists(dir_ + "/env")) Run({DBSIM_SH, "stop", dir_});
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool DbSim::Crash() const {
  return !dir_.empty() && Run({DBSIM_SH, "crash", dir_}).status == 0;
}

std::string DbSim::Dsn(int port) const {
  return "root:" + password_ + "@tcp(127.0.0.1:" + std::to_string(port) + ")/test";
}

}  // namespace e2e
