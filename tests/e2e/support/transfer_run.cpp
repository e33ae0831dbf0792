#include "tests/e2e/support/transfer_run.h"

namespace e2e {

Outcome RunTransfer(const std::string& command, const std::string& config, const Target& target,
                    std::chrono::milliseconds timeout, int killSignal, const std::atomic<bool>* interrupt) {
  RunOptions opts;
  opts.env["MYSQL_TRANSFER_DSN"] = target.dsn;
  opts.unset = {"MYSQL_TRANSFER_CONFIG"};
  if (target.replicaDsn.empty()) {
    opts.unset.push_back("MYSQL_TRANSFER_REPLICA_DSN");
  } else {
    opts.env["MYSQL_TRANSFER_REPLICA_DSN"] = target.replicaDsn;
  }
  opts.timeout = timeout;
  opts.killSignal = killSignal;
  opts.interrupt = interrupt;
  return Run({TRANSFER_BIN, command, "-config", config}, opts);
}

std::optional<Ended> AwaitRun(std::future<Outcome>& running, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  if (running.wait_for(limit) != std::future_status::ready) return std::nullopt;
  Outcome run = running.get();
  return Ended{std::move(run), std::chrono::steady_clock::now() - start};
}

}  // namespace e2e
