// The stall watch: a server that stops answering (paused, partitioned, out of connections) leaves
// every worker blocked and the rate lines at 0.00 with no word about why. When no round of any
// plugin has completed after reaching the server for `quiet`, it logs one warning naming the plugins whose round has lasted
// that long and what they wait on, then again every `repeat` while the stall lasts, and one info
// line when rounds complete again. Workers in a plain pause are not stuck and start no warning. Runs on its own task until the context is cancelled;
// its time is the context's clock (clock.h), the one the runner's worker progress is stamped with.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/log/log.h"
#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/run/app.h"

namespace transfer {

// "<plugin>: <n> of <m> for <longest>s, on "<what>" (<count>), ..." per plugin with an instance
// that waits on something in a round begun at least `quiet` before `now`, joined by "; ", plugins
// in registration order. Empty when no worker waits on anything that long.
std::string DescribeStall(const std::vector<WorkerProgress>& workers, Clock::TimePoint now,
                          std::chrono::nanoseconds quiet);

void WatchStalls(const context::Context& ctx, const App& app, const logging::Logger& logger,
                 std::chrono::nanoseconds quiet = std::chrono::seconds(30),
                 std::chrono::nanoseconds repeat = std::chrono::seconds(60),
                 std::chrono::nanoseconds tick = std::chrono::seconds(1));

}  // namespace transfer
