// SIGINT and SIGTERM taken by one waiting thread instead of ending the process, so that a run can
// stop in order and still write its summary.
#pragma once

#include <chrono>
#include <optional>

#include "pkg/context/context.h"

namespace cmd {

// Blocks SIGINT and SIGTERM in this thread and every thread it starts afterwards. Call it before the
// run starts its threads (they inherit the mask); until then the signals end the process as usual.
void BlockStopSignals();

// Waits for SIGINT or SIGTERM until `ctx` is cancelled or `until` passes; the signal's number, or 0.
int WaitForStopSignal(const context::Context& ctx, std::optional<std::chrono::steady_clock::time_point> until);

// Ends the process with `status` after `grace` unless it has ended by then: the last word after a
// second signal, should a round not return in time.
void ExitAfter(std::chrono::nanoseconds grace, int status);

}  // namespace cmd
