// The statements this server understands, as parsed values. Only the shapes the driver and its
// tests send are modelled; everything else is refused by the parser with 1064.
//
// Plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace dbsim::sql {

struct Xid {
  std::string gtrid;
  std::string bqual;
  int64_t format_id = 1;
  auto operator<=>(const Xid&) const = default;
};

struct SelectItem {
  enum Kind { kColumn, kStar, kSum, kCount, kInt, kString, kSysVar, kFunc, kNull };
  Kind kind = kColumn;
  std::string name;  // column, variable or function name; string literal text
  int64_t value = 0;
  std::vector<std::string> args;  // a function's literal arguments, as text
  std::string label;  // the column heading the client sees
  std::optional<int64_t> coalesce;  // COALESCE(SUM(x), n): what an empty sum gives instead of NULL
};

// A value in a condition: a literal, or what a function of the session gives.
struct Operand {
  enum Kind { kInt, kString, kNull, kConnectionId, kDatabase };
  Kind kind = kInt;
  int64_t i = 0;
  std::string s;
};

// One condition of a WHERE clause on an information_schema table; they are joined by AND.
struct Condition {
  enum Op { kEq, kNe, kLike, kNotLike, kIn };
  std::string column;  // upper case, as information_schema names them
  Op op = kEq;
  std::vector<Operand> values;  // one, or the list of IN
};

struct SelectStmt {
  std::vector<SelectItem> items;
  std::optional<std::string> table;
  // FROM information_schema.<name>: the name in upper case, with `where` for its conditions.
  std::optional<std::string> info_schema;
  std::vector<Condition> where;
  std::optional<std::string> as_of;  // flashback moment as written
  std::optional<int64_t> where_id;
  std::vector<int64_t> where_in;  // WHERE id IN (...); empty when not written so
  std::optional<std::pair<int64_t, int64_t>> where_mod;  // WHERE MOD(id, n) = r, as {n, r}
  std::optional<std::string> order_by;
  bool order_desc = false;
  std::optional<int64_t> limit;
  bool for_update = false;
  bool lock_share = false;
};

struct Assignment {
  enum Kind { kAdd, kSet, kNow };
  std::string column;
  Kind kind = kSet;
  int64_t value = 0;
};

struct UpdateStmt {
  std::string table;
  std::vector<Assignment> sets;
  int64_t where_id = 0;
};

struct InsertStmt {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::vector<int64_t>> rows;
};

struct CreateTableStmt {
  std::string name;
  std::vector<std::string> columns;
  bool if_not_exists = false;
  std::string comment;  // the last COMMENT table option, as the servers keep it
};

struct DropTableStmt {
  std::vector<std::string> names;
  bool if_exists = false;
};

struct CreateIndexStmt {
  std::string index;
  std::string table;
  std::string comment;
};

// KILL [CONNECTION] <id>: ends that session's connection.
struct KillStmt {
  Operand id;
};

struct BeginStmt {
  bool read_only = false;
};
struct CommitStmt {};
struct RollbackStmt {};

struct XaStmt {
  enum Op { kStart, kEnd, kPrepare, kCommit, kRollback, kRecover };
  Op op = kStart;
  Xid xid;
  bool one_phase = false;
};

struct SetValue {
  enum Kind { kInt, kString, kWord };
  Kind kind = kInt;
  int64_t i = 0;
  std::string s;  // string literal or word (ON, OFF, DEFAULT, ...)
};

struct SetStmt {
  struct Item {
    bool global = false;
    bool user_var = false;  // @name
    std::string name;
    SetValue value;
  };
  std::vector<Item> items;
};

// SET [GLOBAL|SESSION] TRANSACTION ... and SET NAMES ...: accepted without effect.
struct NoopStmt {};

struct ShowStatusStmt {
  bool variables = false;  // SHOW VARIABLES instead of SHOW STATUS
  std::optional<std::string> like;
};

struct ShowTopologyStmt {
  std::string table;
};

struct ShowTablesStmt {};

struct UseStmt {
  std::string db;
};

using Statement =
    std::variant<SelectStmt, UpdateStmt, InsertStmt, CreateTableStmt, DropTableStmt,
                 CreateIndexStmt, BeginStmt, CommitStmt, RollbackStmt, XaStmt, SetStmt, NoopStmt,
                 ShowStatusStmt, ShowTopologyStmt, ShowTablesStmt, UseStmt, KillStmt>;

struct Parsed {
  Statement stmt;
  std::vector<std::string> leading_comments;  // comment bodies before the first keyword
};

}  // namespace dbsim::sql
