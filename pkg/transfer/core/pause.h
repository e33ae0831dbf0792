// Pauses inside a round. They end early when the run ends or is stopped, so that neither a failure
// nor Ctrl-C waits out a flashback window or a probe's idle wait. They wait on the context's clock
// (clock.h).
#pragma once

#include <chrono>
#include <cstdint>

#include "pkg/context/context.h"

namespace transfer {

// Waits `d`; false when `ctx` ended the wait first, and the round should return at once. Zero or
// negative is no pause.
bool Pause(const context::Context& ctx, std::chrono::nanoseconds d);
// `seconds` as a pause, held to what a pause can represent.
std::chrono::nanoseconds SecondsToSleep(int64_t seconds);

}  // namespace transfer
