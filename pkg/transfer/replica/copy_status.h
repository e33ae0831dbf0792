// What a copy fed from the primary's binary log (a replica, or a downstream copy that is one) says
// about its own applying when asked: its receiving and applying threads, each running or stopped
// and with its last error, how far each has come in the primary's log, and its lag. Also the
// evidence that a copy whose applier stands still waits behind a transaction it will never end:
// a prepared XA branch of this run that the primary has already ended.
//
// The questions are one round trip each on the session given; nothing here keeps state.
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/executor.h"

namespace transfer {

// One of the copy's two replication threads.
struct CopyThread {
  std::string running;  // as the server says: "Yes", "No", "Connecting", "Preparing"
  int64_t errorNumber = 0;
  std::string error;

  bool Stopped() const { return running == "No"; }
};

struct CopyStatus {
  CopyThread receiver;  // the IO thread: fetches the primary's log
  CopyThread applier;   // the SQL thread: applies it
  // Empty while the applier is stopped (the server then says NULL).
  std::optional<int64_t> secondsBehind;
  // How far the copy has received and applied the primary's log, in the primary's coordinates.
  std::string receivedFile, appliedFile;
  int64_t receivedPos = -1, appliedPos = -1;
  // The GTID position applied, where the server keeps one; else empty.
  std::string appliedGtid;

  // The copy has received more of the primary's log than it has applied.
  bool HasUnapplied() const { return receivedFile != appliedFile || receivedPos != appliedPos; }
  // Where the applier stands: "GTID 0-1-7814", or "binlog.000001:4711" without GTIDs.
  std::string Position() const;
  // A thread stopped with an error: the copy will not apply the primary's changes again by itself.
  const CopyThread* Broken() const;
};

// "error 1440 XAER_DUPID at GTID 0-1-7814: <the server's text>": what stopped a broken thread, the
// symbol from the table of server errors where it has a row.
std::string DescribeStop(const CopyStatus& s, const CopyThread& t);

// The copy's answer to SHOW SLAVE STATUS (SHOW REPLICA STATUS where only that is known), with its
// applied GTID position on a server that keeps one. Empty when the copy replicates from nothing.
// A server that refuses both questions (not this kind of server, or no right to ask) answers with
// a CopyStatusRefused in the error's chain.
errors::Result<std::optional<CopyStatus>> AskCopyStatus(const context::Context& ctx, mysql::Executor& copy);
struct CopyStatusRefused {};

// Whether the copy's applier waits for a row lock that a transaction without a session holds: a
// prepared XA branch. Empty when the server cannot tell (no such tables, no right to read them).
std::optional<bool> ApplierWaitsOnPreparedBranch(const context::Context& ctx, mysql::Executor& copy);

// The XA branches of this process (`tag`, xa_id.h) that `copy` lists as prepared and `primary`,
// asked afterwards, does not: the primary ended them before that moment. Each as "'<gtrid>','<bqual>'".
errors::Result<std::vector<std::string>> BranchesEndedOnlyOnPrimary(const context::Context& ctx, mysql::Executor& copy,
                                                                    mysql::Executor& primary, std::string_view tag);

}  // namespace transfer
