// The throughput reporter: every period (10 s in a run) one info line "TPS <name>: <rate>" per
// plugin name, in byte order of the names, with the rounds per second since the previous report,
// then one "Refused <name>: <count>" line per plugin whose probes were refused in that period and
// one "Failures <name>: ..." line per plugin with failed rounds in it.
// Runs on its own task until the context is cancelled; the workers never wait for it.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/log/log.h"
#include "pkg/transfer/metrics.h"

namespace transfer {

// The messages of one report: "TPS <name>: <rate>" per name, in byte order of the names, the rate
// being the count divided by `span` in seconds with two decimals.
std::vector<std::string> RateLines(const std::map<std::string, uint64_t>& counts,
                                   std::chrono::nanoseconds span);

// "Refused <name>: <count> (expected: ...)" per name with a non-zero count, in byte order: the
// reads a probe sent beyond the server's history on purpose, counted instead of logged.
std::vector<std::string> RefusalLines(const std::map<std::string, uint64_t>& counts);

// "<title> <name>: aborted 3, unavailable 12" per name, in byte order, the classes in their order
// and only those with a count. "Failures" each period, "Failures in total" at the end of a run.
std::vector<std::string> FailureLines(const std::map<std::string, Metrics::FailureCounts>& counts,
                                      std::string_view title);

// "Node <name> in total: rounds 1234, aborted 3, unavailable 12" per node, in byte order of the
// names, the failure classes as in FailureLines.
std::vector<std::string> NodeLines(const std::map<std::string, Metrics::RoundCounts>& nodes);

void Report(const context::Context& ctx, Metrics& metrics, const logging::Logger& logger,
            std::chrono::nanoseconds period = std::chrono::seconds(10));

}  // namespace transfer
