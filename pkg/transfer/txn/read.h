// The account readers: every account of every given table read through one server session,
// plainly, per partition under a partition hint, as of an earlier moment, or both; and one account
// by id. They never begin or end a transaction and never take or give back a connection: the
// caller decides, by what it already sent on the session, which view the reads see.
//
// Stateless; many threads call them at once, each on its own connection (a connection is never
// shared by two calls, since a session statement or a partition hint would leak).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/executor.h"
#include "pkg/transfer/core/account.h"
#include "pkg/transfer/core/session_hint.h"

namespace transfer {

using Accounts = std::vector<Account>;

// `hint` goes verbatim in front of every SELECT; `sessionVar`, when not empty, is executed once
// before the reads. The result holds all tables' accounts sorted by ID.
errors::Result<Accounts> GetAccounts(const context::Context& ctx, mysql::Executor& conn,
                                     const std::vector<std::string>& tables, std::string_view hint,
                                     std::string_view sessionVar);

// Every table once per partition name, each read after "SET PARTITION_HINT = '<name>'"; the hint
// is cleared ("SET PARTITION_HINT = ''") as the last statement on every way out.
errors::Result<Accounts> GetAccountsWithSessionHint(const context::Context& ctx, mysql::Executor& conn,
                                                    const std::vector<std::string>& tables,
                                                    std::string_view hint, std::string_view sessionVar,
                                                    const SessionHint& sessionHint);

// Every table as of one moment `min` to `max` - 1 whole seconds before the call (local time).
errors::Result<Accounts> GetAccountsWithFlashbackQuery(const context::Context& ctx, mysql::Executor& conn,
                                                       const std::vector<std::string>& tables,
                                                       std::string_view hint, std::string_view sessionVar,
                                                       int64_t min, int64_t max);

// Per partition, as of one moment 10 to 19 seconds before the call.
errors::Result<Accounts> GetAccountsWithFlashbackQueryAndSessionHint(const context::Context& ctx,
                                                                     mysql::Executor& conn,
                                                                     const std::vector<std::string>& tables,
                                                                     std::string_view hint,
                                                                     const SessionHint& sessionHint);

// The first row with `id` in `tableName`; "account <id> not found on <table>" when there is none.
errors::Result<Account> GetAccount(const context::Context& ctx, mysql::Executor& conn, std::string_view tableName,
                                   int64_t id, std::string_view hint);

// " as of timestamp 'YYYY-MM-DD HH:MM:SS' " for `moment` in the machine's local time zone.
std::string FlashbackClause(std::chrono::system_clock::time_point moment);

// "SET PARTITION_HINT = '<name>'" with the name escaped as the session's sql_mode requires.
errors::Error SetPartitionHint(const context::Context& ctx, mysql::Executor& conn, std::string_view name);

}  // namespace transfer
