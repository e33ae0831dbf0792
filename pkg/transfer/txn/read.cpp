/*
 * Builds SELECT statements over account tables, runs them on the caller's session and gathers the
 * rows into one vector ordered by ID. The multi-table readers share the same steps: an optional
 * session statement, a statement text from ReadStatement, rows converted by ScanAll, and a final
 * pass through Sorted. The partition readers go through ReadPerPartition, which changes session
 * state between reads, so they register a reset before the first hint is set. The flashback
 * readers draw their moment once per call and use it for every table. On the first read error the
 * rows gathered so far are dropped and only the error is returned.
 */
#include "pkg/transfer/txn/read.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "pkg/scope/exit.h"
#include "pkg/transfer/core/rand.h"

namespace transfer {

namespace {

// Messages of one reader's failures.
struct ReadMessages {
  std::string_view queryFailed;  // formatted with the table name and the cause
  std::string_view scanFailed;   // formatted with the cause
};

// The placeholder counts are a contract with ReadTable and ScanAll: two in the query message, one
// in the scan message. The texts reach the formatter at run time, so the compiler doesn't check
// them.
constexpr ReadMessages kPlain{"failed to query on {}: {}", "failed to scan: {}"};
constexpr ReadMessages kSessionHint{"[session hint]failed to query on {}: {}", "[session hint]failed to scan: {}"};
constexpr ReadMessages kFlashbackHint{"[flashback + session hint]failed to query on {}: {}",
                                      "[flashback + session hint]failed to scan: {}"};

// Nothing is put between the parts: `hint` must bring any blank it needs before SELECT, and
// `clause` its own leading blank. With an empty hint and clause, table t gives "SELECT id,
// balance, version FROM t ORDER BY balance".
std::string ReadStatement(std::string_view hint, std::string_view table, std::string_view clause) {
  return fmt::format("{}SELECT id, balance, version FROM {}{} ORDER BY balance", hint, table, clause);
}

// Appends to `out` without clearing it, so one vector can collect several tables. After a failure
// the rows already converted stay in it, and the callers discard it.
errors::Error ScanAll(mysql::Rows& rows, Accounts& out, std::string_view scanFailed) {
  while (rows.Next()) {
    Account a;
    if (errors::Error err = rows.Scan(a.ID, a.Balance, a.Version)) {
      return errors::Wrapf(err, fmt::runtime(scanFailed), err);
    }
    out.push_back(a);
  }
  // Next() returns false both at the end of the rows and on a broken read. Without this check a
  // result cut short would pass for a complete one.
  if (errors::Error err = rows.Err()) return errors::Wrapf(err, fmt::runtime(scanFailed), err);
  return {};
}

// Sends one read statement and appends its rows; the failure messages are the caller's. The rows
// are converted as they arrive: a table of a million accounts is never held twice.
errors::Error ReadTable(const context::Context& ctx, mysql::Executor& conn, std::string_view table,
                        const std::string& statement, const ReadMessages& msgs, Accounts& out) {
  // Kept outside the callback so that a row that fails to convert is reported with the scan
  // message. It is tested before Stream's own error, which would otherwise wrap the same failure
  // as a failed query.
  errors::Error scanErr;
  errors::Error err = conn.Stream(ctx, statement, [&](mysql::Rows& rows) {
    scanErr = ScanAll(rows, out, msgs.scanFailed);
    return scanErr;
  });
  if (scanErr) return scanErr;
  if (err) return errors::Wrapf(err, fmt::runtime(msgs.queryFailed), table, err);
  return {};
}

errors::Error RunSessionVar(const context::Context& ctx, mysql::Executor& conn, std::string_view sessionVar) {
  if (sessionVar.empty()) return {};
  auto r = conn.Exec(ctx, sessionVar);
  return r ? errors::Error() : r.error();
}

// The check is one linear pass, so input already in order skips the sort. IDs 1, 2, 3 return
// untouched; 2, 1, 3 are sorted. Accounts with the same ID are all kept, in no particular order
// among themselves, so duplicates stay visible to the caller.
errors::Result<Accounts> Sorted(Accounts accounts) {
  const auto byId = [](const Account& a, const Account& b) { return a.ID < b.ID; };
  // Rows ordered by balance arrive in id order wherever balances tie, as in a fresh table.
  if (!std::is_sorted(accounts.begin(), accounts.end(), byId)) std::sort(accounts.begin(), accounts.end(), byId);
  return accounts;
}

// Clears the partition hint; the readers run it when they return, whatever the way out.
void ResetPartitionHint(const context::Context& ctx, mysql::Executor& conn) {
  (void)conn.Exec(ctx, "SET PARTITION_HINT = ''");
}

// Two tables and three partition names make six reads, table by table. The statement text is the
// same for each partition of a table; only the session's hint differs. With no partition names
// nothing is read and the result is empty, without an error. The last hint stays set on return, so
// the caller must hold the reset.
errors::Result<Accounts> ReadPerPartition(const context::Context& ctx, mysql::Executor& conn,
                                          const std::vector<std::string>& tables, std::string_view hint,
                                          std::string_view clause, const SessionHint& sessionHint,
                                          const ReadMessages& msgs) {
  Accounts out;
  for (const std::string& table : tables) {
    const std::string statement = ReadStatement(hint, table, clause);
    for (const std::string& name : sessionHint.partitionNames) {
      // A refused hint does not stop the read: the server then reads the whole table, which the
      // caller's checks see as duplicated rows.
      (void)SetPartitionHint(ctx, conn, name);
      if (errors::Error err = ReadTable(ctx, conn, table, statement, msgs, out)) return errors::Fail(err);
    }
  }
  return Sorted(std::move(out));
}

// For 10 and 20 the span is 10, the draw is 0 to 9, and the offset is 10 to 19 seconds.
std::string FlashbackClauseBack(int64_t minSeconds, int64_t maxSeconds) {
  // A span that is empty or reversed cannot be drawn from; the configuration check refuses it at
  // start-up, and here it reads at `minSeconds` back rather than misbehave.
  int64_t offset = minSeconds + RandIntn(maxSeconds - minSeconds);
  return FlashbackClause(std::chrono::system_clock::now() - std::chrono::seconds(offset));
}

}  // namespace

std::string FlashbackClause(std::chrono::system_clock::time_point moment) {
  std::time_t t = std::chrono::system_clock::to_time_t(moment);
  std::tm local{};
  // localtime_r fills the caller's struct, whereas localtime shares a static one between threads.
  localtime_r(&t, &local);
  // The formatted text takes 19 characters plus the terminator for a four-digit year.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  // The blanks at both ends let ReadStatement set the clause directly between the table name and
  // ORDER BY.
  return fmt::format(" as of timestamp '{}' ", buf);
}

errors::Error SetPartitionHint(const context::Context& ctx, mysql::Executor& conn, std::string_view name) {
  // Bound, not pasted: the session's sql_mode decides how a quote in the name is escaped.
  auto r = conn.Exec(ctx, "SET PARTITION_HINT = ?", name);
  return r ? errors::Error() : r.error();
}

errors::Result<Accounts> GetAccounts(const context::Context& ctx, mysql::Executor& conn,
                                     const std::vector<std::string>& tables, std::string_view hint,
                                     std::string_view sessionVar) {
  if (errors::Error err = RunSessionVar(ctx, conn, sessionVar)) return errors::Fail(err);
  Accounts out;
  for (const std::string& table : tables) {
    if (errors::Error err = ReadTable(ctx, conn, table, ReadStatement(hint, table, ""), kPlain, out)) {
      return errors::Fail(err);
    }
  }
  return Sorted(std::move(out));
}

errors::Result<Accounts> GetAccountsWithSessionHint(const context::Context& ctx, mysql::Executor& conn,
                                                    const std::vector<std::string>& tables,
                                                    std::string_view hint, std::string_view sessionVar,
                                                    const SessionHint& sessionHint) {
  // Registered before the session statement, so the hint is cleared even when that statement fails
  // and no partition was read.
  scope::Exit reset([&] { ResetPartitionHint(ctx, conn); });
  if (errors::Error err = RunSessionVar(ctx, conn, sessionVar)) return errors::Fail(err);
  return ReadPerPartition(ctx, conn, tables, hint, "", sessionHint, kSessionHint);
}

errors::Result<Accounts> GetAccountsWithFlashbackQuery(const context::Context& ctx, mysql::Executor& conn,
                                                       const std::vector<std::string>& tables,
                                                       std::string_view hint, std::string_view sessionVar,
                                                       int64_t min, int64_t max) {
  // Drawn before the session statement and outside the loop: all tables are read as of the same
  // second, however long the earlier reads take.
  const std::string clause = FlashbackClauseBack(min, max);
  if (errors::Error err = RunSessionVar(ctx, conn, sessionVar)) return errors::Fail(err);
  Accounts out;
  for (const std::string& table : tables) {
    const std::string statement = ReadStatement(hint, table, clause);
    // Unlike ReadTable, a failure here carries the whole statement, which shows the moment that
    // was asked for.
    auto rows = conn.Query(ctx, statement);
    if (!rows) {
      return errors::Fail(errors::Wrapf(rows.error(), "failed to query on {}, query: {}, err: {}", table,
                                        statement, rows.error()));
    }
    if (errors::Error err = ScanAll(*rows, out, kPlain.scanFailed)) return errors::Fail(err);
  }
  return Sorted(std::move(out));
}

errors::Result<Accounts> GetAccountsWithFlashbackQueryAndSessionHint(const context::Context& ctx,
                                                                     mysql::Executor& conn,
                                                                     const std::vector<std::string>& tables,
                                                                     std::string_view hint,
                                                                     const SessionHint& sessionHint) {
  const std::string clause = FlashbackClauseBack(10, 20);
  scope::Exit reset([&] { ResetPartitionHint(ctx, conn); });
  return ReadPerPartition(ctx, conn, tables, hint, clause, sessionHint, kFlashbackHint);
}

errors::Result<Account> GetAccount(const context::Context& ctx, mysql::Executor& conn, std::string_view tableName,
                                   int64_t id, std::string_view hint) {
  // The id is an integer, so it can be formatted into the text without quoting.
  auto rows = conn.Query(ctx, fmt::format("{}SELECT id, balance, version FROM {} WHERE id = {}", hint, tableName, id));
  if (!rows) return errors::Fail(errors::Wrapf(rows.error(), "failed to query on {}: {}", tableName, rows.error()));
  Account a;
  if (rows->Next()) {
    if (errors::Error err = rows->Scan(a.ID, a.Balance, a.Version)) {
      return errors::Fail(errors::Wrapf(err, "failed to find account {}: {}", id, err));
    }
    return a;
  }
  // Checked before reporting a missing account: a read that broke off also yields no row, and must
  // not be taken for an absent id.
  if (errors::Error err = rows->Err()) return errors::Fail(errors::Wrapf(err, "failed to find account {}: {}", id, err));
  return errors::Fail(errors::Errorf("account {} not found on {}", id, tableName));
}

}  // namespace transfer
