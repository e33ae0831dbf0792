#include "pkg/transfer/txn/read.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "pkg/scope/exit.h"
#include "pkg/transfer/core/rand.h"
#include "pkg/transfer/failure/err.h"

namespace transfer {

namespace {

// Nothing is put between the parts: `hint` must bring any blank it needs before SELECT, and
// `clause` its own leading blank. With an empty hint and clause, table t gives "SELECT id,
// balance, version FROM t ORDER BY balance".
std::string ReadStatement(std::string_view hint, std::string_view table, std::string_view clause) {
  return fmt::format("{}SELECT id, balance, version FROM {}{} ORDER BY balance", hint, table, clause);
}

// The words of a failure, by the manner of the read.
std::string_view Tag(const AccountsRead& read) {
  if (read.partitions == nullptr) return "";
  return read.clause.empty() ? "[session hint]" : "[flashback + session hint]";
}

errors::Error QueryFailed(const AccountsRead& read, std::string_view table, const std::string& statement,
                          const errors::Error& cause) {
  // A flashback read names its whole statement: the moment it asked for is in it.
  if (read.partitions == nullptr && !read.clause.empty()) {
    return errors::Wrapf(cause, "failed to query on {}, query: {}, err: {}", table, statement, cause);
  }
  return errors::Wrapf(cause, "{}failed to query on {}: {}", Tag(read), table, cause);
}

// Appends every row; a row whose balance or version is no whole number goes to `bad` instead. The
// rows are converted as they arrive: a table of a million accounts is never held twice.
errors::Error ScanAll(mysql::Rows& rows, const AccountsRead& read, Accounts& out, std::vector<ImpossibleValue>& bad) {
  while (rows.Next()) {
    Account a;
    std::optional<int64_t> balance, version;
    errors::Error err = rows.Scan(a.ID, balance, version);
    if (err) {
      std::optional<std::string> b, v;
      // An id that is no number is no account row: the read itself failed.
      if (rows.Scan(a.ID, b, v)) return errors::Wrapf(err, "{}failed to scan: {}", Tag(read), err);
      balance = WholeNumber(b);
      version = WholeNumber(v);
      if (!balance) bad.push_back({a.ID, "balance", b});
      if (!version) bad.push_back({a.ID, "version", v});
      continue;
    }
    if (!balance) bad.push_back({a.ID, "balance", std::nullopt});
    if (!version) bad.push_back({a.ID, "version", std::nullopt});
    if (balance && version) out.push_back({a.ID, *balance, *version});
  }
  if (errors::Error err = rows.Err()) return errors::Wrapf(err, "{}failed to scan: {}", Tag(read), err);
  return {};
}

errors::Error ReadTable(const context::Context& ctx, mysql::Executor& conn, const AccountsRead& read,
                        std::string_view table, Accounts& out, std::vector<ImpossibleValue>& bad) {
  const std::string statement = ReadStatement(read.hint, table, read.clause);
  errors::Error scanErr;
  errors::Error err = conn.Stream(ctx, statement, [&](mysql::Rows& rows) {
    scanErr = ScanAll(rows, read, out, bad);
    return scanErr;
  });
  if (scanErr) return scanErr;
  if (err) return QueryFailed(read, table, statement, err);
  return {};
}

errors::Error ReadAll(const context::Context& ctx, mysql::Executor& conn, const AccountsRead& read, Accounts& out,
                      std::vector<ImpossibleValue>& bad) {
  if (!read.sessionVar.empty()) {
    if (auto r = conn.Exec(ctx, read.sessionVar); !r) return r.error();
  }
  for (const std::string& table : read.tables) {
    if (read.partitions == nullptr) {
      if (errors::Error err = ReadTable(ctx, conn, read, table, out, bad)) return err;
      continue;
    }
    for (const std::string& name : read.partitions->partitionNames) {
      // A refused hint does not stop the read: the server then reads the whole table, which the
      // caller's checks see as duplicated rows.
      (void)SetPartitionHint(ctx, conn, name);
      if (errors::Error err = ReadTable(ctx, conn, read, table, out, bad)) return err;
    }
  }
  return {};
}

}  // namespace

std::optional<int64_t> WholeNumber(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  int64_t v = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

std::string FlashbackClause(Clock::WallTime moment) {
  std::time_t t = Clock::TimeT(moment);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format(" as of timestamp '{}' ", buf);
}

std::string FlashbackClauseBack(const context::Context& ctx, int64_t minSeconds, int64_t maxSeconds) {
  const int64_t offset = minSeconds + RandIntn(maxSeconds - minSeconds);
  return FlashbackClause(ClockOf(ctx)->WallNow() - std::chrono::seconds(offset));
}

errors::Error SetPartitionHint(const context::Context& ctx, mysql::Executor& conn, std::string_view name) {
  // Bound, not pasted: the session's sql_mode decides how a quote in the name is escaped.
  auto r = conn.Exec(ctx, "SET PARTITION_HINT = ?", name);
  return r ? errors::Error() : r.error();
}

errors::Result<Accounts> ReadAccounts(const context::Context& ctx, mysql::Executor& conn, const AccountsRead& read) {
  scope::Exit reset([&] {
    if (read.partitions != nullptr) (void)conn.Exec(ctx, "SET PARTITION_HINT = ''");
  });
  Accounts out;
  std::vector<ImpossibleValue> bad;
  if (errors::Error err = ReadAll(ctx, conn, read, out, bad)) return errors::Fail(err);
  if (!bad.empty()) {
    return errors::Fail(
        NewImpossibleValues(std::move(bad), read.tables.size() == 1 ? read.tables.front() : "the account tables"));
  }
  const auto byId = [](const Account& a, const Account& b) { return a.ID < b.ID; };
  // Rows ordered by balance arrive in id order wherever balances tie, as in a fresh table.
  if (!std::is_sorted(out.begin(), out.end(), byId)) std::sort(out.begin(), out.end(), byId);
  return out;
}

errors::Result<Account> GetAccount(const context::Context& ctx, mysql::Executor& conn, std::string_view tableName,
                                   int64_t id, std::string_view hint) {
  auto rows = conn.Query(ctx, fmt::format("{}SELECT id, balance, version FROM {} WHERE id = {}", hint, tableName, id));
  if (!rows) return errors::Fail(errors::Wrapf(rows.error(), "failed to query on {}: {}", tableName, rows.error()));
  if (rows->Next()) {
    std::optional<std::string> balance, version;
    Account a;
    if (errors::Error err = rows->Scan(a.ID, balance, version)) {
      return errors::Fail(errors::Wrapf(err, "failed to find account {}: {}", id, err));
    }
    std::vector<ImpossibleValue> bad;
    const std::optional<int64_t> b = WholeNumber(balance), v = WholeNumber(version);
    if (!b) bad.push_back({a.ID, "balance", balance});
    if (!v) bad.push_back({a.ID, "version", version});
    if (!bad.empty()) return errors::Fail(NewImpossibleValues(std::move(bad), tableName));
    a.Balance = *b;
    a.Version = *v;
    return a;
  }
  if (errors::Error err = rows->Err()) {
    return errors::Fail(errors::Wrapf(err, "failed to find account {}: {}", id, err));
  }
  return errors::Fail(NewLostRows({id}, tableName));
}

}  // namespace transfer
