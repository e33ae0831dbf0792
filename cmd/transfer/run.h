// The `run` command once assembled: the workers, the reporter, the stall watch and the stop (by
// duration or signal) as one task group; then the summary, the report file, the diagnosis of an
// inconsistency and the verdict, which also decides the exit status (README, "Exit status").
#pragma once

#include "pkg/context/context.h"
#include "pkg/log/log.h"
#include "pkg/transfer/run/assembly.h"
#include "pkg/transfer/core/config.h"

namespace cmd {

// Exit statuses of `run`.
inline constexpr int kExitClean = 0;          // stopped by duration or signal, no inconsistency found
inline constexpr int kExitInconsistency = 1;  // "Test failed." (start-up errors end with 1 too)
inline constexpr int kExitStopped = 3;        // ended by a failure that is no inconsistency: no verdict
// (2 is a bad flag, 255 a missing or unknown command, 128 + n a second signal n.)

// Runs until the run ends and returns the exit status; the caller exits with it.
int RunToTheEnd(const context::Context& root, const transfer::Config& conf, transfer::RunAssembly& run,
                const logging::Logger& logger);

}  // namespace cmd
