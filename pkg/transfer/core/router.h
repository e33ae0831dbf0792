// Where accounts live: one table "accounts", or with for_mysql and a non-zero partition count,
// tables accounts_000000 .. accounts_<n-1> with account id placed in table (id mod n).
// The factories read the configuration once and keep what they need, not the configuration; the
// functions they return are pure and safe to call from any thread (a scan returns its own copy).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace transfer {

struct Config;

using ScanFunc = std::function<std::vector<std::string>()>;
using PointFunc = std::function<std::string(int64_t id)>;

// True when the configuration asks for several account tables.
bool MultiTableLayout(const Config& conf);

// All account table names, in increasing table number.
ScanFunc RouteScan(const Config& conf);
// The table of one account id.
PointFunc RoutePoint(const Config& conf);

// "<base>_<n>" with n zero-padded to at least six digits (accounts_000005, index_balance_000005).
std::string NumberedName(std::string_view base, int64_t n);

}  // namespace transfer
