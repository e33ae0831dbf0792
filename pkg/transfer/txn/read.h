// The account reader: every account of every given table read through one server session, in the
// manner an AccountsRead says (plainly, per partition under a partition hint, as of an earlier
// moment, or both); and one account by id. They never begin or end a transaction and never take or
// give back a connection: the caller decides, by what it already sent on the session, which view
// the reads see.
//
// They are where account rows become Accounts, so they are where a row the server can no longer
// hold whole is found: a balance or version that is NULL or no whole number comes back as the
// inconsistency NewImpossibleValues, an account GetAccount does not find as NewLostRows (err.h).
//
// Stateless; many threads call them at once, each on its own connection (a connection is never
// shared by two calls, since a session statement or a partition hint would leak).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/executor.h"
#include "pkg/transfer/core/account.h"
#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/txn/session_hint.h"

namespace transfer {

using Accounts = std::vector<Account>;

// What one read of every account is.
struct AccountsRead {
  std::vector<std::string> tables{};
  std::string hint{};        // verbatim in front of every SELECT (the trace id's comment, a routing hint)
  std::string sessionVar{};  // executed once before the reads, when not empty
  // Each table once per partition name, each read after "SET PARTITION_HINT = '<name>'"; the hint is
  // cleared ("SET PARTITION_HINT = ''") as the last statement on every way out. Null: no hint.
  const SessionHint* partitions = nullptr;
  // A flashback clause (FlashbackClause) after the table name; empty: the session's own view.
  std::string clause{};
};

// Every account the read names, sorted by ID. A failed statement names the table.
errors::Result<Accounts> ReadAccounts(const context::Context& ctx, mysql::Executor& conn, const AccountsRead& read);

// The first row with `id` in `tableName`.
errors::Result<Account> GetAccount(const context::Context& ctx, mysql::Executor& conn, std::string_view tableName,
                                   int64_t id, std::string_view hint);

// " as of timestamp 'YYYY-MM-DD HH:MM:SS' " for `moment` in the machine's local time zone.
std::string FlashbackClause(Clock::WallTime moment);
// The clause for one moment `minSeconds` to `maxSeconds` - 1 whole seconds before now on `ctx`'s
// clock, drawn at random; a span that is empty or reversed reads at `minSeconds` back.
std::string FlashbackClauseBack(const context::Context& ctx, int64_t minSeconds, int64_t maxSeconds);

// "SET PARTITION_HINT = '<name>'" with the name escaped as the session's sql_mode requires.
errors::Error SetPartitionHint(const context::Context& ctx, mysql::Executor& conn, std::string_view name);

// A column's text as a whole number: nullopt for NULL, a fraction, or anything else.
std::optional<int64_t> WholeNumber(const std::optional<std::string>& text);

}  // namespace transfer
