// The throughput reporter: every period (10 s in a run) one info line "TPS <name>: <rate>" per
// plugin name, in byte order of the names, with the rounds per second since the previous report,
// then one "Latency <name>: p50 ..., p95 ..., p99 ..., max ..." line per plugin for the rounds that
// succeeded in that period, one "Refused <name>: <count>" line per plugin whose probes were refused
// in it, one "Failures <name>: ..." line per plugin with failed rounds in it and one "Lag <copy>: ..."
// line per copy a check reads and watches (replica/copy_watch.h).
// Runs on its own task until the context is cancelled, on the context's clock (clock.h); the workers
// never wait for it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/log/log.h"
#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/observe/metrics.h"
#include "pkg/transfer/replica/copy_watch.h"
#include "pkg/transfer/run/run_record.h"

namespace transfer {

// The messages of one report: "TPS <name>: <rate>" per name, in byte order of the names, the rate
// being the count divided by `span` in seconds with two decimals; " (in flight)" follows for the
// names in `inFlight`, none of whose rounds ended in the period (a 20-s read_long round, say): a
// zero there says the round is still running, not that the plugin is stuck or failing.
std::vector<std::string> RateLines(const std::map<std::string, uint64_t>& counts, std::chrono::nanoseconds span,
                                   const std::set<std::string, std::less<>>& inFlight = {});

// "Refused <name>: <count> (expected: ...)" per name with a non-zero count, in byte order: the
// reads a probe sent beyond the server's history on purpose, counted instead of logged.
std::vector<std::string> RefusalLines(const std::map<std::string, uint64_t>& counts);

// "<title> <name>: aborted 3, unavailable 12" per name, in byte order, the classes in their order
// and only those with a count. "Failures" each period, "Failures in total" at the end of a run.
std::vector<std::string> FailureLines(const std::map<std::string, FailureCounts>& counts,
                                      std::string_view title);

// "Node <name> in total: rounds 1234, aborted 3, unavailable 12" per node, in byte order of the
// names, the failure classes as in FailureLines.
std::vector<std::string> NodeLines(const std::map<std::string, RoundCounts>& nodes);

// "Latency <name>: p50 1.21ms, p95 3.40ms, p99 5.62ms, max 12.3ms" per name, in byte order;
// "Latency <name>: no round succeeded" for a name without a round, "Latency <name>: in flight (no
// round ended in this period)" for a name in `inFlight`.
std::vector<std::string> LatencyLines(const std::map<std::string, std::optional<LatencyStats>>& stats,
                                      const std::set<std::string, std::less<>>& inFlight = {});
// The names none of whose rounds ended in a period: no success in `counts`, no failure in `failures`.
std::set<std::string, std::less<>> InFlight(const std::map<std::string, uint64_t>& counts,
                                            const std::map<std::string, FailureCounts>& failures);
// A latency in milliseconds as people read it: "0.85ms", "12.3ms", "1.52s".
std::string FormatMillis(double ms);

// Where a period goes besides the log: the record of the run (its times counted from `start` on the
// context's clock, else from when the reporter began), and a call once it is there (the report file
// is rewritten).
struct ReportSinks {
  RunRecord* record = nullptr;
  std::optional<Clock::TimePoint> start{};
  std::function<void()> afterPeriod;
  // The copies whose lag each period prints; may be null.
  const CopyWatches* copies = nullptr;
};

void Report(const context::Context& ctx, Metrics& metrics, const logging::Logger& logger,
            std::chrono::nanoseconds period = std::chrono::seconds(10), const ReportSinks& sinks = {});

}  // namespace transfer
