#include "pkg/transfer/failure/server_errors.h"

#include <algorithm>
#include <array>
#include <string>

#include "pkg/mysql/errors.h"

namespace transfer {

namespace {

using enum FailureClass;
using enum ServerErrorMeans;

// Sorted by number. Numbers not listed mean "error": a statement the server refuses for good.
constexpr ServerErrorRow kRows[] = {
    // number, symbol, class, rolledBack, breaksSession, branchGone, happened[, means]
    // Where first-committer-wins is enforced (MariaDB's innodb_snapshot_isolation = ON), a write to a
    // row another transaction changed since this one's snapshot: the loser is refused.
    {1020, "ER_CHECKREAD", kAborted, false, false, false, "a row changed since the transaction read it",
     kConflict},
    {1040, "ER_CON_COUNT_ERROR", kUnavailable, false, false, false, "the server had too many connections"},
    {1043, "ER_HANDSHAKE_ERROR", kUnavailable, false, true, false, "the server could not be reached"},
    {1044, "ER_DBACCESS_DENIED_ERROR", kError, false, false, false, "the user may not use the database"},
    {1045, "ER_ACCESS_DENIED_ERROR", kError, false, false, false, "the server refused the login"},
    {1047, "ER_UNKNOWN_COM_ERROR", kAborted, false, false, false, "a cluster node was not ready for clients"},
    {1053, "ER_SERVER_SHUTDOWN", kUnavailable, false, true, false, "the server was shutting down"},
    {1142, "ER_TABLEACCESS_DENIED_ERROR", kError, false, false, false, "the user lacks a privilege on a table"},
    {1146, "ER_NO_SUCH_TABLE", kError, false, false, false, "an account table is missing", kNoSuchTable},
    {1152, "ER_ABORTING_CONNECTION", kUnavailable, false, true, false, "the server aborted a connection"},
    {1158, "ER_NET_READ_ERROR", kUnavailable, false, true, false, "the server could not be reached"},
    {1159, "ER_NET_READ_INTERRUPTED", kUnavailable, false, true, false, "the server could not be reached"},
    {1160, "ER_NET_ERROR_ON_WRITE", kUnavailable, false, true, false, "the server could not be reached"},
    {1161, "ER_NET_WRITE_INTERRUPTED", kUnavailable, false, true, false, "the server could not be reached"},
    {1180, "ER_ERROR_DURING_COMMIT", kAborted, false, false, false, "the server failed a commit"},
    {1184, "ER_NEW_ABORTING_CONNECTION", kUnavailable, false, true, false, "the server aborted a connection"},
    {1203, "ER_TOO_MANY_USER_CONNECTIONS", kUnavailable, false, false, false,
     "the user had too many connections"},
    {1205, "ER_LOCK_WAIT_TIMEOUT", kAborted, false, false, false, "a lock wait timed out", kLockWait},
    {1213, "ER_LOCK_DEADLOCK", kAborted, true, false, false,
     "a deadlock or a certification conflict rolled a transaction back", kConflict},
    {1226, "ER_USER_LIMIT_REACHED", kUnavailable, false, false, false, "the user's resource limit was reached"},
    {1290, "ER_OPTION_PREVENTS_STATEMENT", kAborted, false, false, false, "the server is read-only"},
    {1317, "ER_QUERY_INTERRUPTED", kAborted, false, false, false, "a statement was interrupted"},
    {1397, "ER_XAER_NOTA", kError, false, false, false, "an XA branch was unknown to the server",
     kBranchUnknown},
    {1402, "ER_XA_RBROLLBACK", kAborted, true, false, true, "the server rolled an XA branch back"},
    {1412, "ER_TABLE_DEF_CHANGED", kError, false, false, false, "an account table's definition changed"},
    // A sharded front (Spider) that could not open a connection to a backend: nothing reached it.
    {1429, "ER_CONNECT_TO_FOREIGN_DATA_SOURCE", kUnavailable, false, false, false,
     "the front could not reach a backend"},
    // On a Spider front, every statement of a session whose connection id names an XA id the front
    // recovered after a restart; a new session gets another id, and so another XA id.
    {1440, "ER_XAER_DUPID", kUnavailable, false, true, false, "an XA id was already in use"},
    {1613, "ER_XA_RBTIMEOUT", kAborted, true, false, true, "the server rolled an XA branch back after a timeout"},
    {1614, "ER_XA_RBDEADLOCK", kAborted, true, false, true, "a deadlock rolled an XA branch back",
     kConflict},
    {1637, "ER_TOO_MANY_CONCURRENT_TRXS", kAborted, false, false, false, "the server had too many transactions"},
    {1836, "ER_READ_ONLY_MODE", kAborted, false, false, false, "the server is read-only"},
    {1927, "ER_CONNECTION_KILLED", kAborted, false, true, false, "the server killed a session"},
    // Group replication rolls a transaction back that failed certification at its commit.
    {3100, "ER_RUN_HOOK_ERROR", kAborted, true, false, false, "a certification conflict rolled a transaction back",
     kConflict},
    {3101, "ER_TRANSACTION_ROLLBACK_DURING_COMMIT", kAborted, true, false, false,
     "a certification conflict rolled a transaction back", kConflict},
    {4031, "ER_CLIENT_INTERACTION_TIMEOUT", kUnavailable, false, true, false, "the server closed an idle session"},
    {5013, "ER_SNAPSHOT_TOO_OLD", kError, false, false, false, "the server refused a snapshot as too old",
     kSnapshotTooOld},
    // The Spider engine's own numbers. A table comment it cannot parse, and two backends on one
    // address, are a bed built wrong: no retry mends them.
    {12501, "ER_SPIDER_INVALID_CONNECT_INFO_NUM", kError, false, false, false,
     "the front could not parse a Spider table's connection parameters"},
    // The front names a session's transactions on the backends with one XA id, its connection id;
    // a commit that failed leaves its record behind, and every later COMMIT of the session meets
    // it and is rolled back. Only a new session, with a new id, commits again.
    {12605, "ER_SPIDER_XA_EXISTS_NUM", kAborted, true, true, false,
     "the front's XA id of the session was still recorded from a failed commit"},
    {12606, "ER_SPIDER_XA_MEMBER_EXISTS_NUM", kError, false, false, false,
     "two backends of the front share an address"},
    // A backend the front was connected to went away; at a commit the other backends may have
    // committed their part.
    {12701, "ER_SPIDER_REMOTE_SERVER_GONE_AWAY_NUM", kUnavailable, false, false, false,
     "a backend of the front went away"},
};

constexpr bool Sorted() {
  for (size_t i = 1; i < std::size(kRows); i++) {
    if (kRows[i - 1].number >= kRows[i].number) return false;
  }
  return true;
}
static_assert(Sorted(), "the rows are looked up by binary search");

// The texts of a flashback moment the server no longer serves, or that predates the table's present
// form, as the servers under test word them.
constexpr std::array<std::string_view, 4> kFlashbackRefusals = {
    "The snapshot to find is out of range, please adjust scn history configuration",
    "Snapshot too old",
    " The definition of the table required by the flashback query has changed",
    "Table definition has changed, please retry transaction",
};

}  // namespace

std::span<const ServerErrorRow> ServerErrors() { return kRows; }

const ServerErrorRow* FindServerError(uint16_t number) {
  const auto* it = std::lower_bound(std::begin(kRows), std::end(kRows), number,
                                    [](const ServerErrorRow& r, uint16_t n) { return r.number < n; });
  return it != std::end(kRows) && it->number == number ? it : nullptr;
}

std::optional<uint16_t> ServerErrorNumber(const errors::Error& err) {
  const mysql::ServerError* server = errors::As<mysql::ServerError>(err);
  if (server == nullptr) return std::nullopt;
  return server->Number;
}

namespace {

// A server that numbers its refusals otherwise still names a serialization failure by the standard's
// SQLSTATE 40001: the transaction was rolled back, and running it again is the answer.
constexpr ServerErrorRow kSerializationFailure{0,     "SQLSTATE 40001", kAborted, true, false, false,
                                               "a serialization failure rolled a transaction back", kConflict};

}  // namespace

const ServerErrorRow* ServerErrorRowOf(const errors::Error& err) {
  const mysql::ServerError* server = errors::As<mysql::ServerError>(err);
  if (server == nullptr) return nullptr;
  if (const ServerErrorRow* row = FindServerError(server->Number)) return row;
  return server->SQLState == "40001" ? &kSerializationFailure : nullptr;
}

bool IsMySQLError(const errors::Error& err, std::initializer_list<uint16_t> codes) {
  const std::optional<uint16_t> n = ServerErrorNumber(err);
  return n && std::find(codes.begin(), codes.end(), *n) != codes.end();
}

bool XaBranchGone(const errors::Error& err) {
  const ServerErrorRow* row = ServerErrorRowOf(err);
  return row != nullptr && row->branchGone;
}

namespace {

bool Means(const errors::Error& err, ServerErrorMeans means) {
  const ServerErrorRow* row = ServerErrorRowOf(err);
  return row != nullptr && row->means == means;
}

}  // namespace

bool XaBranchUnknown(const errors::Error& err) { return Means(err, kBranchUnknown); }

bool SnapshotRefusedAsTooOld(const errors::Error& err) { return Means(err, kSnapshotTooOld); }

bool DeadlockOrConflict(const errors::Error& err) { return Means(err, kConflict); }

bool LockWaitTimedOut(const errors::Error& err) { return Means(err, kLockWait); }

bool NoSuchTable(const errors::Error& err) { return Means(err, kNoSuchTable); }

bool FlashbackMomentRefused(const errors::Error& err) {
  const mysql::ServerError* server = errors::As<mysql::ServerError>(err);
  if (server == nullptr) return false;
  // A blank in front, as the server's text has one after "Error <number> (<state>):".
  const std::string text = " " + server->Message;
  return std::any_of(kFlashbackRefusals.begin(), kFlashbackRefusals.end(),
                     [&](std::string_view t) { return text.find(t) != std::string::npos; });
}

}  // namespace transfer
