// The driver under test run as a user runs it: the binary that TRANSFER_BIN names (e2e.cmake
// defines it for every test that builds this file in), its servers given through the environment.
#pragma once

#include <signal.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "tests/e2e/support/process.h"

namespace e2e {

// The servers a run talks to. Passed in the environment, as a user keeps a password off the command
// line; whatever the caller's own environment names is kept out.
struct Target {
  // `replicaDsn`: when empty, the run has none.
  Target(std::string dsn, std::string replicaDsn = "") : dsn(std::move(dsn)), replicaDsn(std::move(replicaDsn)) {}
  std::string dsn;
  std::string replicaDsn;
};

// `transfer <command> -config <config>` against `target`; `killSignal` once `timeout` is up, SIGINT
// once `interrupt` turns true.
Outcome RunTransfer(const std::string& command, const std::string& config, const Target& target,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60), int killSignal = SIGKILL,
                    const std::atomic<bool>* interrupt = nullptr);

struct Ended {
  Outcome run;
  std::chrono::steady_clock::duration after;  // from the call to the end of the run
};

// Waits up to `limit` for a run started with std::async; nullopt when it is still running then.
std::optional<Ended> AwaitRun(std::future<Outcome>& running, std::chrono::milliseconds limit);

}  // namespace e2e
