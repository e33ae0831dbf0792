// The reports that checks hand back and that callers inspect by kind: a read whose balances do not
// add up, any other inconsistency a check found, and a read refused at a snapshot that is too old.
// All travel as payloads of errors::Error, so errors::As finds them anywhere in a chain of causes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/errors/errors.h"
#include "pkg/ssot/ssot.h"
#include "pkg/transfer/core/account.h"
#include "pkg/transfer/core/acked.h"

namespace transfer {

struct TotalNotMatchError {
  int64_t Ts = 0;
  std::vector<Account> Accounts;
  int64_t Sum = 0;
  int64_t Expect = 0;

  // "Inconsistency Detected!", one "id: balance (version v)" line per account, then the closing line.
  std::string Message() const;
};

struct SnapshotTooOldError {
  int64_t Ts = 0;

  std::string Message() const;  // "snapshot too old: <ts>"
};

errors::Error NewTotalNotMatchError(TotalNotMatchError e);
errors::Error NewSnapshotTooOldError(int64_t ts);

// Any other inconsistency: a read that differs from the source of truth, a replica or downstream
// copy that differs from the primary, a version that went back, a snapshot served that should have
// been refused. The text is the report.
errors::Error NewInconsistency(std::string text);
template <class... A>
errors::Error Inconsistencyf(fmt::format_string<A...> f, A&&... args) {
  return NewInconsistency(fmt::format(f, std::forward<A>(args)...));
}

// A read at snapshot Ts that differs from the source of truth: every differing account as read, and
// the recorded history around Ts of the first few, taken the moment the difference was found.
struct SsotMismatch {
  struct Evidence {
    Account read;
    ssot::History history;
  };
  int64_t Ts = 0;
  std::vector<Evidence> accounts;
};
errors::Error NewSsotMismatch(std::string text, SsotMismatch m);

// What a check that compares copies or probes the server found, for the diagnosis: the kind of
// anomaly ("stale_copy", "copy_total", ...), the accounts it concerns and one sentence naming what
// the server did. The text of the error stays the check's report.
struct Anomaly {
  Anomaly(std::string k, std::vector<int64_t> ids, std::string s)
      : kind(std::move(k)), accounts(std::move(ids)), sentence(std::move(s)) {}

  std::string kind;
  std::vector<int64_t> accounts;
  std::string sentence;
  // A copy whose total is wrong: every account it returned, for the journal to explain.
  std::vector<Account> rows;
  int64_t expected = 0, sum = 0;
};
errors::Error NewAnomaly(std::string text, Anomaly a);

// Data the bank had that the server no longer holds: accounts without a row, or a row whose balance
// or version is no whole number (NULL, a text). Start-up found every account whole, and no transfer
// leaves such a row, so either is the server's doing: an inconsistency (an Anomaly of kind
// "lost_rows" or "impossible_value") that names the accounts. `where` says what was read ("a read
// of every account", "the locking read of a transfer on accounts"). A fraction or an exponent
// ("1000.000") is no such value: only a column that is no longer INT sends one, so the table was
// changed under the run, and the error is a plain one (class "error"), as for a dropped column.
errors::Error NewLostRows(std::vector<int64_t> ids, std::string_view where);
// Rows with ids the bank never had (it holds 0 .. rowCount - 1): someone else wrote them, an
// Anomaly of kind "strange_rows".
errors::Error NewStrangeRows(std::vector<int64_t> ids, int64_t rowCount, std::string_view where);
struct ImpossibleValue {
  int64_t id = 0;
  std::string column;                // "balance" or "version"
  std::optional<std::string> value;  // as the server sent it; empty for NULL
};
errors::Error NewImpossibleValues(std::vector<ImpossibleValue> values, std::string_view where);

// Acknowledged commits a later read did not find: an account read at a version below the one an
// acknowledged commit had left on it, or at that version with another balance, by a read the
// server promised to be current: a transfer's locking read that then committed, or a check's read
// of the latest state that began after the acknowledgement. The server lost the commit or served a
// stale read: an inconsistency.
struct LostCommit {
  int64_t account = 0;
  Acked::State acked;  // what the acknowledged commit left, when and on which node
  int64_t readVersion = 0, readBalance = 0;
  uint64_t tag = 0;                       // the transfer whose locking read it was; 0 for a check
  std::chrono::nanoseconds readStart{0};  // a check's: when its read began, since the run began
  // A check's, once the account was read again where the commit was acknowledged: the node read,
  // the node that acknowledged ("" where not known) and what that node held then.
  std::string readNode{}, ackedNode{};
  std::optional<int64_t> ackedNodeVersion{};
};
struct LostCommits {
  std::vector<LostCommit> found;  // by account
  bool byTransfer = true;         // a transfer's locking read, else a check's read
};
errors::Error NewLostCommits(LostCommits c);

// Two acknowledged commits that left one account at one version: the second read the account in
// its snapshot, without locking it, at the version below what the first left, and wrote its own
// values over it. A server that enforces first-committer-wins refuses the second instead.
struct LostUpdate {
  int64_t account = 0;
  int64_t readVersion = 0;   // what the second read
  int64_t version = 0;       // what the second left
  int64_t firstVersion = 0;  // what the first left: `version`, or above it when the second wrote over a newer one
  std::string first{}, second{};  // the transfers' names; "" when the first is not known
  bool firstAtStart = false;      // the first is what start-up read, no transfer of this run
  std::string firstNode{}, secondNode{};  // the nodes that acknowledged them
  std::chrono::nanoseconds firstAt{0}, secondAt{0};  // when, since the run began
};
struct LostUpdates {
  std::vector<LostUpdate> found;  // by account
};
errors::Error NewLostUpdates(LostUpdates u);
// "transfers A and B both read account 17 at version 41 and both committed version 42; the second
// overwrote the first": the report's sentence, which the diagnosis repeats.
std::string LostUpdateSentence(const LostUpdate& u);

// A read of the latest state that found an account below an acknowledged commit, where the node that
// acknowledged it, read again, holds the commit: the node read served a stale state. Only a node
// that promised to serve what any node acknowledged (a single server, the acknowledging node, a
// cluster declared causal) is held to it.
struct StaleRead {
  int64_t account = 0;
  Acked::State acked;  // what the acknowledged commit left, when and on which node
  int64_t readVersion = 0, readBalance = 0;
  std::chrono::nanoseconds readStart{0};  // when the read began, since the run began
  std::string readNode{}, ackedNode{};    // "" for a single server
  int64_t ackedNodeVersion = 0;           // what the acknowledging node held, read again
  // What the node read served when read again waiting for causality (Galera's wsrep_sync_wait = 1).
  std::optional<int64_t> syncedVersion{};
};
struct StaleReads {
  std::vector<StaleRead> found;  // by account
  // What the node read had promised, in words ("node 2 has wsrep_sync_wait = 0 since it came back at
  // 12:01:07"); "" when it is not known.
  std::string causality{};
};
errors::Error NewStaleReads(StaleReads s);
// "node 127.0.0.1:3307 served account 124 at version 0 0.018s after node 127.0.0.1:3306 acknowledged
// version 1".
std::string StaleReadSentence(const StaleRead& r);

// The count at the end: the tables hold the work of fewer transfers than were acknowledged.
struct MissingTransfers {
  int64_t held = 0;  // transfers the tables hold since start-up: the versions they added, halved
  uint64_t acknowledged = 0, inDoubt = 0;
};
errors::Error NewMissingTransfers(MissingTransfers m);

// True for a TotalNotMatchError, an SsotMismatch, an Anomaly, LostCommits, LostUpdates, StaleReads,
// MissingTransfers or a NewInconsistency anywhere in the chain.
bool IsInconsistency(const errors::Error& err);

}  // namespace transfer
