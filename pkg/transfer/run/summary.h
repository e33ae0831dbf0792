// The end of a run told in a few lines, as sysbench users expect one: how long it ran and why it
// stopped, per plugin its rounds, rate, latency and failures, the transfers committed and failed
// by every class, the full reads checked, and the verdict. Pure functions over the counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/transfer/observe/metrics.h"
#include "pkg/transfer/run/run_record.h"
#include "pkg/transfer/run/shard_evidence.h"

namespace transfer {

// Why a run ended: "duration", "signal", "failure" or "inconsistency".
enum class StopReason { kDuration, kSignal, kFailure, kInconsistency };
std::string_view StopReasonName(StopReason r);

struct RunSummary {
  std::chrono::nanoseconds duration{0};
  StopReason stoppedBy = StopReason::kFailure;
  bool inconsistency = false;
  std::string verdict;  // "no inconsistency found in 20s", or what ended the run
  // After a stop by duration or signal: what the run did not prove, "no transfer round committed
  // in 20s", when an enabled kind of plugin (transfers, checks) never completed a round, or
  // "replica_read never read its replica in 20s" for a check that never read; then the run passes
  // no verdict. Empty otherwise.
  std::string unchecked;
  std::map<std::string, PluginFigures> plugins;
  uint64_t committed = 0, aborted = 0, indeterminate = 0;  // transfer rounds
  FailureCounts transferFailures{};               // transfer rounds, by every class
  uint64_t readsChecked = 0;                                // reads the checks judged
  // XA branches of this run still prepared on the server once it ended, each as the XA statements
  // name it: they hold their rows' locks until someone ends them.
  std::vector<std::string> preparedLeft;
  // Behind a sharded front: what each shard held once the run ended (shard_evidence.h).
  std::vector<ShardState> shards;
};

// "3 branches of this run are still prepared on the server: 'XID_..','1', ..."; empty for none.
std::string PreparedLeftLine(const RunSummary& s);
// "the shards hold 1 XA branch prepared, which keeps its rows locked: shard 2 (...) '50','1',1, which
// the front decided not to commit"; empty for none.
std::string ShardsHeldLine(const RunSummary& s);

// What a check must have done for a run to pass: read (judged a read of) what it reads, or, for a
// probe whose proof is the server's refusal, been refused.
struct CheckRole {
  std::string_view reads;  // what a verdict says it never read: "the accounts", "its replica"
  bool provenByRefusal = false;
};

// Which plugin names move money and which are background tasks; the rest check. Each check named in
// `checks` must have read by itself; the others only together.
struct PluginRoles {
  std::set<std::string, std::less<>> movesMoney;
  std::set<std::string, std::less<>> background;
  std::map<std::string, CheckRole, std::less<>> checks{};
};

// `end` is what ended the run (empty after a stop by duration or signal).
RunSummary Summarize(const Metrics& metrics, const PluginRoles& roles, std::chrono::nanoseconds duration,
                     StopReason stoppedBy, const errors::Error& end);

// The summary as log messages, the verdict last.
std::vector<std::string> SummaryLines(const RunSummary& s);

}  // namespace transfer
