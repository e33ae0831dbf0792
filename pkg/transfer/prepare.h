// Data preparation and XA recovery, run once on the main thread before any workload:
// PrepareData drops and re-creates the account tables and loads every account with the initial
// balance; RecoverAll ends the XA branches that the server still lists as prepared.
#pragma once

#include <ostream>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/pool.h"

namespace transfer {

struct Config;

// Writes every DDL statement on `ddlOut` before executing it; loads the rows in batches of at most
// 1000 inside one transaction on one connection, rolled back on every failed way out.
errors::Error PrepareData(const context::Context& ctx, mysql::Pool& db, const Config& conf, std::ostream& ddlOut);

// Reads the whole "XA RECOVER" listing, then ends each listed branch. A branch '2' of a two-branch
// transfer ("XID_<n>") whose branch '1' is not listed is committed, since its sibling committed;
// where both are listed, '2' is rolled back before '1'; every other branch is rolled back.
errors::Error RecoverAll(const context::Context& ctx, mysql::Pool& db);

}  // namespace transfer
