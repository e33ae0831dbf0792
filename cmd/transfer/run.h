// The `run` command once assembled: the workers, the reporter, the stall watch and the stop (by
// duration or signal) as one task group; then the summary, the report file, the diagnosis of an
// inconsistency, and the outcome (outcome.h) that main turns into the last line and exit status.
#pragma once

#include "cmd/transfer/outcome.h"
#include "cmd/transfer/stop_signals.h"
#include "pkg/context/context.h"
#include "pkg/log/log.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/run/assembly.h"
#include "pkg/transfer/run/bank_lock.h"
#include "pkg/transfer/run/metrics_server.h"
#include "pkg/transfer/run/report_file.h"

namespace cmd {

// The head of the run's report file, stamped with the wall time of the clock `ctx` carries.
transfer::ReportHeader ReportHeaderAt(const context::Context& ctx, const transfer::Config& conf);

// Runs until the run ends and returns how it ended. The signals are waited for through `signals`,
// whose handler must be empty: the run's stop watch takes them. `server`, when there is one (bound
// before the first statement), serves the run's figures and is stopped before this returns.
// `bankLock`, when held, is watched for as long as the workers run (bank_lock.h).
Outcome RunToTheEnd(const context::Context& root, const transfer::Config& conf, transfer::RunAssembly& run,
                    const logging::Logger& logger, StopSignals& signals,
                    std::unique_ptr<transfer::MetricsServer>& server, transfer::BankLock* bankLock);

}  // namespace cmd
