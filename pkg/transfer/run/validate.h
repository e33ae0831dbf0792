// Start-up refusal of configurations that the enabled plugins cannot run with, before any
// statement is sent: the error names the key. Pure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/transfer/run/catalogue.h"

namespace transfer {

// Each thread is a worker with a server session of its own; far beyond this a machine runs out of
// threads or the server out of connections, and the run would end in a crash instead of a refusal.
inline constexpr int64_t kMaxPluginThreads = 4096;

// The most account tables `partitions` may ask for. Every check reads every table in each round, and
// prepare creates them one statement at a time: far beyond this a run reads tables, not accounts.
inline constexpr int64_t kMaxPartitions = 1024;

// What every command needs: an isolation level the driver knows, the table layout (`partitions`
// from 0 to kMaxPartitions and at most row_count, so that no table is empty), and an account count
// and balance that the INT columns hold and whose product, the bank's total, fits 64 bits.
errors::Error ValidateLayout(const Config& conf);
// The statement that gives a session the isolation level of `isolation` (a value ValidateLayout
// accepts): "SET SESSION TRANSACTION ISOLATION LEVEL ...".
std::string SessionIsolationStatement(std::string_view isolation);

// What `prepare` needs: what every command needs, and no share but the first (prepare makes the
// whole bank, once).
errors::Error ValidateForPrepare(const Config& conf);

// What the plugins of `run` need: at least one plugin enabled, each enabled one with 1 to
// kMaxPluginThreads threads, no negative duration, two accounts to move money between (in its
// share, with one), a flashback
// span to draw from, and no combination that would report inconsistencies the server never had.
// The plugins are `catalogue`'s rows.
errors::Error ValidateForRun(const Config& conf, std::span<const PluginRow> catalogue = Catalogue());

// One sentence per key that is set but changes nothing, for a warning at start-up; a file that
// names one still runs, as files of older and newer versions should.
std::vector<std::string> KeysWithoutEffect(const Config& conf);

}  // namespace transfer
