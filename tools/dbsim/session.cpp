#include "tools/dbsim/session.h"

#include <algorithm>
#include <map>
#include <set>
#include <ctime>

#include "tools/dbsim/clock.h"
#include "tools/dbsim/parser.h"
#include "tools/dbsim/protocol.h"
#include "tools/dbsim/no_case.h"
#include "tools/dbsim/sql_error.h"

namespace dbsim {
namespace {

constexpr std::string_view kRoutingHint = "+ZOAK:SLAVE()";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// SQL LIKE with % and _, case-insensitive, backslash escapes.
bool Like(std::string_view text, std::string_view pat) {
  if (pat.empty()) return text.empty();
  if (pat[0] == '%') {
    for (size_t i = 0; i <= text.size(); ++i) {
      if (Like(text.substr(i), pat.substr(1))) return true;
    }
    return false;
  }
  if (text.empty()) return false;
  if (pat[0] == '\\' && pat.size() > 1) {
    return std::tolower(static_cast<unsigned char>(text[0])) == std::tolower(static_cast<unsigned char>(pat[1])) &&
           Like(text.substr(1), pat.substr(2));
  }
  if (pat[0] == '_' || std::tolower(static_cast<unsigned char>(text[0])) == std::tolower(static_cast<unsigned char>(pat[0]))) {
    return Like(text.substr(1), pat.substr(1));
  }
  return false;
}

Reply Ok(uint64_t affected = 0) {
  Reply r;
  r.affected = affected;
  return r;
}

const char* PhaseName(int phase) {
  switch (phase) {
    case 1: return "ACTIVE";
    case 2: return "IDLE";
    case 3: return "PREPARED";
    default: return "NON-EXISTING";
  }
}

errors::Error RmFail(const char* state) {
  return SqlErrf(code::kXaRmfail, "XAE07",
                 "XAER_RMFAIL: The command cannot be executed when global transaction is in the  {} state",
                 state);
}

errors::Error RbDeadlock() {
  return SqlErr(code::kXaRbdeadlock, "XA102",
                "XA_RBDEADLOCK: Transaction branch was rolled back: deadlock was detected");
}

errors::Error XaNota() { return SqlErr(code::kXaNota, "XAE04", "XAER_NOTA: Unknown XID"); }

std::string CellOf(const RowImage& r, const std::string& col) {
  if (col == "id") return std::to_string(r.id);
  if (col == "balance") return std::to_string(r.balance);
  if (col == "version") return std::to_string(r.version);
  return LocalTimeText(r.modified);
}

int64_t NumberOf(const RowImage& r, const std::string& col) {
  if (col == "id") return r.id;
  if (col == "balance") return r.balance;
  if (col == "version") return r.version;
  return r.modified;
}

}  // namespace

Session::Session(SessionEnv env, uint64_t id, std::string db)
    : env_(std::move(env)), id_(id), db_(std::move(db)), lock_wait_(env_.lock_wait) {}

Session::~Session() { Reset(); }

void Session::Reset() {
  if (env_.user_locks != nullptr) env_.user_locks->ReleaseAll(id_);
  if (trx_ != 0) {
    if (xa_ == XaPhase::kPrepared) {
      env_.engine->XaDetach(xid_);
    } else {
      env_.engine->Rollback(trx_);
    }
  }
  trx_ = 0;
  xa_ = XaPhase::kNone;
  xa_rollback_only_ = false;
  autocommit_ = true;
  pending_snapshot_.reset();
  prepare_seq_.reset();
  commit_seq_.reset();
  partition_.reset();
  lock_wait_ = env_.lock_wait;
  user_vars_.clear();
}

uint16_t Session::StatusFlags() const {
  uint16_t s = 0;
  if (autocommit_) s |= proto::kStatusAutocommit;
  if (trx_ != 0) s |= proto::kStatusInTrans;
  return s;
}

WaitCtl Session::Wait(const std::function<bool()>& alive) const {
  WaitCtl w;
  w.lock_timeout = lock_wait_;
  w.alive = alive;
  return w;
}

errors::Error Session::XaStateError() const {
  if (xa_rollback_only_) return RbDeadlock();
  return RmFail(PhaseName(static_cast<int>(xa_)));
}

errors::Result<Reply> Session::Execute(std::string_view text, const std::function<bool()>& alive) {
  auto parsed = sql::Parse(text);
  if (!parsed) return errors::Fail(parsed.error());
  return Run(*parsed, alive);
}

errors::Result<Reply> Session::Run(const sql::Parsed& p, const std::function<bool()>& alive) {
  const sql::Statement& st = p.stmt;
  // Inside an XA branch that is not ACTIVE only XA statements, SET and SHOW may run.
  const bool is_xa = std::holds_alternative<sql::XaStmt>(st);
  const bool harmless = std::holds_alternative<sql::SetStmt>(st) ||
                        std::holds_alternative<sql::NoopStmt>(st) ||
                        std::holds_alternative<sql::ShowStatusStmt>(st) ||
                        std::holds_alternative<sql::UseStmt>(st);
  if (xa_ != XaPhase::kNone && !is_xa && !harmless) {
    const bool data = std::holds_alternative<sql::SelectStmt>(st) ||
                      std::holds_alternative<sql::UpdateStmt>(st) ||
                      std::holds_alternative<sql::InsertStmt>(st);
    if (!(xa_ == XaPhase::kActive && data)) return errors::Fail(XaStateError());
    if (xa_rollback_only_) return errors::Fail(RbDeadlock());
  }

  if (auto* s = std::get_if<sql::SelectStmt>(&st); s && s->info_schema) return InfoSchemaSelect(*s);
  if (auto* s = std::get_if<sql::KillStmt>(&st)) return Kill(*s);
  if (auto* s = std::get_if<sql::SelectStmt>(&st)) {
    bool routed = false;
    for (const auto& c : p.leading_comments) routed |= Trim(c) == kRoutingHint;
    return Select(*s, routed, alive);
  }
  if (auto* s = std::get_if<sql::UpdateStmt>(&st)) return Update(*s, alive);
  if (auto* s = std::get_if<sql::InsertStmt>(&st)) return Insert(*s, alive);
  if (std::holds_alternative<sql::CreateTableStmt>(st) || std::holds_alternative<sql::DropTableStmt>(st) ||
      std::holds_alternative<sql::CreateIndexStmt>(st)) {
    return Ddl(st);
  }
  if (auto* s = std::get_if<sql::BeginStmt>(&st)) return Begin(*s);
  if (std::holds_alternative<sql::CommitStmt>(st)) return Commit();
  if (std::holds_alternative<sql::RollbackStmt>(st)) return Rollback();
  if (auto* s = std::get_if<sql::XaStmt>(&st)) return Xa(*s);
  if (auto* s = std::get_if<sql::SetStmt>(&st)) return Set(*s, alive);
  if (std::holds_alternative<sql::NoopStmt>(st)) return Ok();
  if (auto* s = std::get_if<sql::ShowStatusStmt>(&st)) return ShowStatus(*s);
  if (auto* s = std::get_if<sql::ShowTopologyStmt>(&st)) return ShowTopology(*s);
  if (std::holds_alternative<sql::ShowTablesStmt>(st)) return ShowTables();
  if (auto* s = std::get_if<sql::UseStmt>(&st)) {
    db_ = s->db;
    return Ok();
  }
  return errors::Fail(SqlErr(code::kParse, "42000", "unsupported statement"));
}

errors::Result<Session::StmtTrx> Session::TrxForStatement(bool read_only) {
  if (trx_ != 0) return StmtTrx{trx_, false};
  TrxId id = env_.engine->Begin(read_only);
  if (pending_snapshot_) {
    auto e = env_.engine->SetSnapshot(id, *pending_snapshot_);
    pending_snapshot_.reset();
    if (e) {
      env_.engine->Rollback(id);
      return errors::Fail(e);
    }
  }
  if (!autocommit_) {
    trx_ = id;  // autocommit off: the statement opens a transaction that stays open
    return StmtTrx{id, false};
  }
  return StmtTrx{id, true};
}

void Session::EndLocalTrx() {
  if (trx_ != 0) env_.engine->Rollback(trx_);
  trx_ = 0;
}

errors::Result<Reply> Session::Finish(StmtTrx st, errors::Result<Reply> r) {
  if (st.autocommit) {
    if (!r) {
      env_.engine->Rollback(st.id);
      return r;
    }
    if (auto e = env_.engine->Commit(st.id)) {
      env_.engine->Rollback(st.id);
      return errors::Fail(e);
    }
    return r;
  }
  if (!r && env_.engine->Aborted(st.id)) {
    // A deadlock victim: a local transaction is gone; an XA branch can only be rolled back.
    if (xa_ != XaPhase::kNone) {
      xa_rollback_only_ = true;
    } else {
      EndLocalTrx();
    }
  }
  return r;
}

errors::Result<Reply> Session::SelectNoTable(const sql::SelectStmt& s) {
  Reply r;
  r.has_rows = true;
  std::vector<Cell> row;
  for (const auto& item : s.items) {
    Column col{item.label, false};
    switch (item.kind) {
      case sql::SelectItem::kInt:
        col.numeric = true;
        row.push_back(std::to_string(item.value));
        break;
      case sql::SelectItem::kString: row.push_back(item.name); break;
      case sql::SelectItem::kNull: row.push_back(std::nullopt); break;
      case sql::SelectItem::kSysVar: {
        auto v = SysVar(Lower(item.name));
        if (!v) return errors::Fail(SqlErrf(code::kUnknownSysVar, "HY000", "Unknown system variable '{}'", item.name));
        row.push_back(*v);
        break;
      }
      case sql::SelectItem::kFunc: {
        const std::string f = Lower(item.name);
        if (f == "database" || f == "schema") {
          row.push_back(db_.empty() ? Cell() : Cell(db_));
        } else if (f == "version") {
          row.push_back(env_.server_version);
        } else if (f == "connection_id") {
          col.numeric = true;
          row.push_back(std::to_string(id_));
        } else if (f == "now" || f == "current_timestamp") {
          row.push_back(LocalTimeText(std::time(nullptr)));
        } else if (f == "get_lock" || f == "is_used_lock" || f == "release_lock") {
          if (item.args.size() != (f == "get_lock" ? 2u : 1u)) {
            return errors::Fail(SqlErrf(1582, "42000", "Incorrect parameter count in the call to native function '{}'",
                                        item.name));
          }
          col.numeric = true;
          UserLocks& locks = *env_.user_locks;
          const std::string& lock = item.args[0];
          std::optional<int64_t> v;
          if (f == "get_lock") {
            v = locks.Get(lock, id_);
          } else if (f == "is_used_lock") {
            if (auto holder = locks.Holder(lock)) v = static_cast<int64_t>(*holder);
          } else if (auto released = locks.Release(lock, id_)) {
            v = *released;
          }
          row.push_back(v ? Cell(std::to_string(*v)) : Cell());
        } else {
          return errors::Fail(SqlErrf(1305, "42000", "FUNCTION {} does not exist", item.name));
        }
        break;
      }
      default:
        return errors::Fail(SqlErr(code::kBadField, "42S22", "Unknown column in 'field list' (no table used)"));
    }
    r.rows.columns.push_back(col);
  }
  if (!s.limit || *s.limit > 0) r.rows.rows.push_back(std::move(row));
  return r;
}

std::optional<std::string> Session::SysVar(const std::string& name) const {
  if (name == "version") return env_.server_version;
  if (name == "version_comment") return std::string("dbsim");
  if (name == "autocommit") return std::string(autocommit_ ? "1" : "0");
  if (name == "transaction_isolation" || name == "tx_isolation") return std::string("REPEATABLE-READ");
  if (name == "innodb_lock_wait_timeout") return std::to_string(lock_wait_.count() / 1000);
  if (name == "max_allowed_packet") return std::string("16777216");
  if (name == "read_only") return std::string(env_.engine->writable() ? "0" : "1");
  if (name == "innodb_snapshot_seq") return pending_snapshot_ ? std::to_string(*pending_snapshot_) : "0";
  if (name == "partition_hint") return partition_ ? "p" + std::to_string(*partition_) : "";
  // Who this server is: one port is one server, whichever name a client reached it by.
  if (name == "hostname") return std::string("dbsim");
  if (name == "port") return std::to_string(env_.port);
  return std::nullopt;
}

errors::Result<Reply> Session::Select(const sql::SelectStmt& s, bool routed,
                                      const std::function<bool()>& alive) {
  if (!s.table) return SelectNoTable(s);
  Engine* engine = env_.engine;
  const std::string table = *s.table;
  ReadRequest want;
  want.table = table;
  want.id = s.where_id;
  want.ids = s.where_in;
  want.mod = s.where_mod;
  want.partition = partition_;
  want.locking = s.for_update || s.lock_share;
  want.as_of = s.as_of;

  bool use_replica = routed && env_.role == Role::kPrimary && env_.replica != nullptr;
  const bool routed_here = routed && env_.role == Role::kReplica;
  if ((use_replica || routed_here) && want.locking) {
    return errors::Fail(SqlErr(code::kReadOnlyServer, "HY000", "a routed read cannot lock rows"));
  }
  if (use_replica || routed_here) {
    engine = use_replica ? env_.replica : env_.engine;
    // The replica serves the read once it holds everything the primary had logged by now.
    const uint64_t target = env_.log ? env_.log->LastIndex() : 0;
    if (!env_.faults->Strike(Fault::kStaleRoutedRead) &&
        !engine->WaitApplied(target, env_.wait_timeout, alive)) {
      return errors::Fail(SqlErrf(code::kLockWaitTimeout, "HY000",
                                  "Routed read timed out waiting for the replica to apply index {}",
                                  target));
    }
  }
  auto cols = engine->TableColumns(table);
  if (!cols) return errors::Fail(SqlErrf(code::kNoSuchTable, "42S02", "Table '{}' doesn't exist", table));

  // Resolve the projection before touching rows, so a bad column costs no lock.
  std::vector<std::string> proj;
  bool aggregate = false, plain = false;
  for (const auto& item : s.items) {
    switch (item.kind) {
      case sql::SelectItem::kStar:
        plain = true;
        proj.insert(proj.end(), cols->begin(), cols->end());
        break;
      case sql::SelectItem::kColumn:
      case sql::SelectItem::kSum: {
        std::string c = Lower(item.name);
        if (std::find(cols->begin(), cols->end(), c) == cols->end()) {
          return errors::Fail(SqlErrf(code::kBadField, "42S22", "Unknown column '{}' in 'field list'", item.name));
        }
        (item.kind == sql::SelectItem::kSum ? aggregate : plain) = true;
        proj.push_back(c);
        break;
      }
      case sql::SelectItem::kCount:
        aggregate = true;
        proj.push_back("");
        break;
      default:
        return errors::Fail(SqlErr(code::kNotSupported, "42000", "only columns, SUM and COUNT may be selected from a table"));
    }
  }
  if (aggregate && plain) {
    return errors::Fail(SqlErr(1140, "42000", "Mixing of aggregate and plain columns is not supported"));
  }
  std::string order;
  if (s.order_by) {
    order = Lower(*s.order_by);
    if (std::find(cols->begin(), cols->end(), order) == cols->end()) {
      return errors::Fail(SqlErrf(code::kBadField, "42S22", "Unknown column '{}' in 'order clause'", *s.order_by));
    }
  }

  errors::Result<std::vector<RowImage>> rows = std::vector<RowImage>{};
  if (use_replica) {
    TrxId t = engine->Begin(true);
    rows = engine->Read(t, want, Wait(alive));
    engine->Rollback(t);
  } else {
    auto st = TrxForStatement(true);
    if (!st) return errors::Fail(st.error());
    rows = engine->Read(st->id, want, Wait(alive));
    auto fin = Finish(*st, rows ? errors::Result<Reply>(Reply{}) : errors::Result<Reply>(errors::Fail(rows.error())));
    if (!fin) return errors::Fail(fin.error());
  }
  if (!rows) return errors::Fail(rows.error());

  if (!order.empty()) {
    std::stable_sort(rows->begin(), rows->end(), [&](const RowImage& a, const RowImage& b) {
      const int64_t x = NumberOf(a, order), y = NumberOf(b, order);
      return s.order_desc ? x > y : x < y;
    });
  }
  if (s.limit && rows->size() > static_cast<size_t>(*s.limit)) rows->resize(static_cast<size_t>(*s.limit));

  Reply r;
  r.has_rows = true;
  if (aggregate) {
    std::vector<Cell> out;
    for (size_t i = 0; i < s.items.size(); ++i) {
      const auto& item = s.items[i];
      if (item.kind == sql::SelectItem::kCount) {
        r.rows.columns.push_back({item.label, true});
        out.push_back(std::to_string(rows->size()));
      } else {
        __int128 sum = 0;
        for (const auto& row : *rows) sum += NumberOf(row, proj[i]);
        r.rows.columns.push_back({item.label, true});
        if (rows->empty()) {
          out.push_back(item.coalesce ? Cell(std::to_string(*item.coalesce)) : Cell());
        } else {
          out.push_back(Cell(std::to_string(static_cast<int64_t>(sum))));
        }
      }
    }
    r.rows.rows.push_back(std::move(out));
    return r;
  }
  size_t pi = 0;
  for (const auto& item : s.items) {
    if (item.kind == sql::SelectItem::kStar) {
      for (const auto& c : *cols) r.rows.columns.push_back({c, c != "gmt_modified"});
      pi += cols->size();
    } else {
      r.rows.columns.push_back({item.label, proj[pi] != "gmt_modified"});
      ++pi;
    }
  }
  for (const auto& row : *rows) {
    std::vector<Cell> out;
    for (const auto& c : proj) out.push_back(CellOf(row, c));
    r.rows.rows.push_back(std::move(out));
  }
  return r;
}

errors::Result<Reply> Session::Update(const sql::UpdateStmt& s, const std::function<bool()>& alive) {
  std::vector<Assign> sets = s.sets;
  for (Assign& a : sets) a.column = Lower(a.column);
  auto st = TrxForStatement(false);
  if (!st) return errors::Fail(st.error());
  auto n = env_.engine->Update(st->id, s.table, s.where_id, sets, Wait(alive));
  if (!n) return Finish(*st, errors::Fail(n.error()));
  return Finish(*st, Ok(*n));
}

errors::Result<Reply> Session::Insert(const sql::InsertStmt& s, const std::function<bool()>& alive) {
  std::vector<std::string> cols;
  for (const auto& c : s.columns) cols.push_back(Lower(c));
  auto st = TrxForStatement(false);
  if (!st) return errors::Fail(st.error());
  auto n = env_.engine->Insert(st->id, s.table, cols, s.rows, Wait(alive));
  if (!n) return Finish(*st, errors::Fail(n.error()));
  return Finish(*st, Ok(*n));
}

errors::Result<Reply> Session::Ddl(const sql::Statement& st) {
  // DDL commits the open local transaction first, as MySQL does.
  if (trx_ != 0) {
    auto c = Commit();
    if (!c) return c;
  }
  errors::Error e;
  if (auto* s = std::get_if<sql::CreateTableStmt>(&st)) {
    e = env_.engine->CreateTable(s->name, s->columns, s->if_not_exists, s->comment);
  } else if (auto* s = std::get_if<sql::DropTableStmt>(&st)) {
    for (const auto& name : s->names) {
      if ((e = env_.engine->DropTable(name, s->if_exists))) break;
    }
  } else if (auto* s = std::get_if<sql::CreateIndexStmt>(&st)) {
    e = env_.engine->CreateIndex(s->index, s->table, s->comment);
  }
  if (e) return errors::Fail(e);
  return Ok();
}

errors::Result<Reply> Session::Begin(const sql::BeginStmt& s) {
  if (trx_ != 0) {
    auto c = Commit();  // BEGIN commits the open transaction, as MySQL does
    if (!c) return c;
  }
  trx_ = env_.engine->Begin(s.read_only);
  if (pending_snapshot_) {
    auto e = env_.engine->SetSnapshot(trx_, *pending_snapshot_);
    pending_snapshot_.reset();
    if (e) {
      EndLocalTrx();
      return errors::Fail(e);
    }
  }
  return Ok();
}

errors::Result<Reply> Session::Commit() {
  if (trx_ == 0) return Ok();
  auto e = env_.engine->Commit(trx_);
  if (e) env_.engine->Rollback(trx_);
  trx_ = 0;
  if (e) return errors::Fail(e);
  return Ok();
}

errors::Result<Reply> Session::Rollback() {
  EndLocalTrx();
  return Ok();
}

errors::Error Session::DropDeadlockedBranch() {
  // MySQL rolls the branch back here and forgets it.
  env_.engine->Rollback(trx_);
  trx_ = 0;
  xa_ = XaPhase::kNone;
  xa_rollback_only_ = false;
  return RbDeadlock();
}

errors::Result<Reply> Session::Xa(const sql::XaStmt& s) {
  Engine* eng = env_.engine;
  switch (s.op) {
    case sql::XaStmt::kRecover: {
      Reply r;
      r.has_rows = true;
      r.rows.columns = {{"formatID", true}, {"gtrid_length", true}, {"bqual_length", true}, {"data", false}};
      for (const auto& x : eng->XaRecover()) {
        r.rows.rows.push_back({std::to_string(x.format_id), std::to_string(x.gtrid.size()),
                               std::to_string(x.bqual.size()), x.gtrid + x.bqual});
      }
      return r;
    }
    case sql::XaStmt::kStart: {
      if (xa_ != XaPhase::kNone) return errors::Fail(XaStateError());
      if (trx_ != 0) {
        return errors::Fail(SqlErr(code::kXaOutside, "XAE09",
                                   "XAER_OUTSIDE: Some work is done outside global transaction"));
      }
      auto id = eng->XaStart(s.xid, id_);
      if (!id) return errors::Fail(id.error());
      trx_ = *id;
      xid_ = s.xid;
      xa_ = XaPhase::kActive;
      xa_rollback_only_ = false;
      if (pending_snapshot_) {
        auto e = eng->SetSnapshot(trx_, *pending_snapshot_);
        pending_snapshot_.reset();
        if (e) return errors::Fail(e);
      }
      return Ok();
    }
    case sql::XaStmt::kEnd: {
      if (xa_ == XaPhase::kNone || s.xid != xid_) return errors::Fail(XaNota());
      if (xa_ != XaPhase::kActive) return errors::Fail(XaStateError());
      xa_ = XaPhase::kIdle;
      if (xa_rollback_only_) return errors::Fail(RbDeadlock());
      return Ok();
    }
    case sql::XaStmt::kPrepare: {
      if (xa_ == XaPhase::kNone || s.xid != xid_) return errors::Fail(XaNota());
      if (xa_rollback_only_) return errors::Fail(DropDeadlockedBranch());
      if (xa_ != XaPhase::kIdle) return errors::Fail(XaStateError());
      auto seq = prepare_seq_;
      prepare_seq_.reset();
      auto m = eng->XaPrepare(trx_, seq);
      if (!m) return errors::Fail(m.error());
      xa_ = XaPhase::kPrepared;
      if (!seq) return Ok();
      Reply r;
      r.has_rows = true;
      r.rows.columns = {{"min_commit_ts", true}};
      r.rows.rows.push_back({std::to_string(*m)});
      return r;
    }
    case sql::XaStmt::kCommit: {
      auto seq = commit_seq_;
      commit_seq_.reset();
      if (xa_ != XaPhase::kNone && s.xid == xid_) {
        if (xa_rollback_only_) return errors::Fail(DropDeadlockedBranch());
        if (s.one_phase) {
          if (xa_ != XaPhase::kIdle) return errors::Fail(XaStateError());
          auto e = eng->Commit(trx_);
          if (e) eng->Rollback(trx_);
          trx_ = 0;
          xa_ = XaPhase::kNone;
          if (e) return errors::Fail(e);
          return Ok();
        }
        if (xa_ != XaPhase::kPrepared) return errors::Fail(XaStateError());
        if (auto e = eng->XaCommitPrepared(xid_, seq, id_)) return errors::Fail(e);
        trx_ = 0;
        xa_ = XaPhase::kNone;
        return Ok();
      }
      if (xa_ != XaPhase::kNone) return errors::Fail(XaStateError());
      if (s.one_phase) return errors::Fail(XaNota());
      if (auto e = eng->XaCommitPrepared(s.xid, seq, id_)) return errors::Fail(e);
      return Ok();
    }
    case sql::XaStmt::kRollback: {
      if (xa_ != XaPhase::kNone && s.xid == xid_) {
        if (xa_ == XaPhase::kActive && !xa_rollback_only_) return errors::Fail(XaStateError());
        if (xa_ == XaPhase::kPrepared) {
          if (auto e = eng->XaRollbackPrepared(xid_, id_)) return errors::Fail(e);
        } else {
          eng->Rollback(trx_);
        }
        trx_ = 0;
        xa_ = XaPhase::kNone;
        xa_rollback_only_ = false;
        return Ok();
      }
      if (xa_ != XaPhase::kNone) return errors::Fail(XaStateError());
      if (auto e = eng->XaRollbackPrepared(s.xid, id_)) return errors::Fail(e);
      return Ok();
    }
  }
  return errors::Fail(XaNota());
}

errors::Result<Reply> Session::Set(const sql::SetStmt& s, const std::function<bool()>& alive) {
  for (const auto& item : s.items) {
    if (item.user_var) {
      user_vars_[Lower(item.name)] = item.value.kind == sql::SetValue::kInt ? std::to_string(item.value.i) : item.value.s;
      continue;
    }
    const std::string name = Lower(item.name);
    auto as_int = [&](const char* var) -> errors::Result<int64_t> {
      if (item.value.kind == sql::SetValue::kInt) return item.value.i;
      return errors::Fail(SqlErrf(code::kWrongValue, "42000", "Incorrect argument type to variable '{}'", var));
    };
    auto as_bool = [&]() -> std::optional<bool> {
      const auto& v = item.value;
      if (v.kind == sql::SetValue::kInt) return v.i != 0;
      const std::string w = Lower(v.s);
      if (w == "on" || w == "true" || w == "1") return true;
      if (w == "off" || w == "false" || w == "0") return false;
      return std::nullopt;
    };
    if (item.global) {
      if (name == "innodb_evict_run_now") {
        if (as_bool().value_or(false)) env_.engine->Evict();
      } else if (name == "innodb_purge_run_now") {
        if (as_bool().value_or(false)) env_.engine->Purge();
      } else if (name == "innodb_heartbeat_seq") {
        auto v = as_int("innodb_heartbeat_seq");
        if (!v) return errors::Fail(v.error());
        env_.engine->Heartbeat(*v);
      } else if (name == "transaction_isolation" || name == "tx_isolation" || name == "read_only" ||
                 name == "innodb_lock_wait_timeout") {
        // Accepted; the engine has one isolation level and per-session waits.
      } else {
        return errors::Fail(SqlErrf(code::kUnknownSysVar, "HY000", "Unknown system variable '{}'", item.name));
      }
      continue;
    }
    if (name == "innodb_snapshot_seq") {
      auto v = as_int("innodb_snapshot_seq");
      if (!v) return errors::Fail(v.error());
      if (trx_ != 0) {
        if (auto e = env_.engine->SetSnapshot(trx_, *v)) return errors::Fail(e);
      } else {
        if (*v <= 0) {
          return errors::Fail(SqlErrf(code::kWrongValue, "42000",
                                      "Variable 'innodb_snapshot_seq' can't be set to the value of '{}'", *v));
        }
        pending_snapshot_ = *v;
      }
    } else if (name == "innodb_prepare_seq" || name == "innodb_commit_seq") {
      auto v = as_int(name.c_str());
      if (!v) return errors::Fail(v.error());
      if (*v <= 0) {
        return errors::Fail(SqlErrf(code::kWrongValue, "42000", "Variable '{}' can't be set to the value of '{}'", name, *v));
      }
      env_.engine->clock().Observe(*v);
      (name == "innodb_prepare_seq" ? prepare_seq_ : commit_seq_) = *v;
    } else if (name == "partition_hint") {
      const std::string v = item.value.kind == sql::SetValue::kInt ? std::to_string(item.value.i) : item.value.s;
      if (v.empty()) {
        partition_.reset();
        continue;
      }
      int p = -1;
      if (v.size() >= 2 && v[0] == 'p' && v.size() <= 8 &&
          std::all_of(v.begin() + 1, v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        p = std::stoi(v.substr(1));
      }
      if (p < 0 || p >= env_.engine->partitions()) {
        return errors::Fail(SqlErrf(code::kUnknownPartition, "HY000", "Unknown partition '{}' in table", v));
      }
      partition_ = p;
    } else if (name == "read_lsn") {
      auto v = as_int("read_lsn");
      if (!v) return errors::Fail(v.error());
      if (env_.role == Role::kPrimary || *v <= 0) continue;  // the primary holds its whole log
      if (env_.faults->Strike(Fault::kStaleReplica)) continue;
      if (!env_.engine->WaitApplied(static_cast<uint64_t>(*v), env_.wait_timeout, alive)) {
        return errors::Fail(SqlErrf(code::kLockWaitTimeout, "HY000",
                                    "read_lsn timed out: index {} not applied (applied {})", *v,
                                    env_.engine->AppliedIndex()));
      }
    } else if (name == "innodb_lock_wait_timeout") {
      auto v = as_int("innodb_lock_wait_timeout");
      if (!v) return errors::Fail(v.error());
      if (*v < 1 || *v > 86400) {
        return errors::Fail(SqlErrf(code::kWrongValue, "42000", "Variable 'innodb_lock_wait_timeout' can't be set to the value of '{}'", *v));
      }
      lock_wait_ = std::chrono::seconds(*v);
    } else if (name == "autocommit") {
      auto b = as_bool();
      if (!b) return errors::Fail(SqlErr(code::kWrongValue, "42000", "Variable 'autocommit' can't be set to that value"));
      if (*b && !autocommit_ && trx_ != 0 && xa_ == XaPhase::kNone) {
        auto c = Commit();
        if (!c) return c;
      }
      autocommit_ = *b;
    } else if (name == "transaction_isolation" || name == "tx_isolation" || name == "sql_mode" ||
               name == "time_zone" || name == "wait_timeout" || name == "net_write_timeout" ||
               name == "net_read_timeout" || name == "character_set_client" ||
               name == "character_set_results" || name == "character_set_connection" ||
               name == "collation_connection" || name == "sql_select_limit" ||
               name == "transaction_read_only" || name == "tx_read_only") {
      // Accepted for client compatibility; no effect here.
    } else {
      return errors::Fail(SqlErrf(code::kUnknownSysVar, "HY000", "Unknown system variable '{}'", item.name));
    }
  }
  return Ok();
}

errors::Result<Reply> Session::ShowStatus(const sql::ShowStatusStmt& s) {
  Reply r;
  r.has_rows = true;
  r.rows.columns = {{"Variable_name", false}, {"Value", false}};
  if (s.variables) {
    for (const char* name : {"autocommit", "innodb_lock_wait_timeout", "read_only", "transaction_isolation", "version"}) {
      if (s.like && !Like(name, *s.like)) continue;
      r.rows.rows.push_back({std::string(name), SysVar(name)});
    }
    return r;
  }
  for (const auto& name : env_.engine->StatusNames()) {
    if (s.like && !Like(name, *s.like)) continue;
    auto v = env_.engine->Status(name);
    if (v) r.rows.rows.push_back({name, std::to_string(*v)});
  }
  return r;
}

errors::Result<Reply> Session::ShowTopology(const sql::ShowTopologyStmt& s) {
  if (!env_.engine->TableExists(s.table)) {
    return errors::Fail(SqlErrf(code::kNoSuchTable, "42S02", "Table '{}' doesn't exist", s.table));
  }
  Reply r;
  r.has_rows = true;
  r.rows.columns = {{"ID", false},        {"GROUP_NAME", false}, {"TABLE_NAME", false},
                    {"PARTITION_NAME", false}, {"PARENT_PARTITION_NAME", false},
                    {"PHY_TABLE", false}, {"DN_ID", false}};
  for (int i = 0; i < env_.engine->partitions(); ++i) {
    r.rows.rows.push_back({std::to_string(i), fmt::format("GROUP_{:04d}", i), s.table,
                           fmt::format("p{}", i), std::string(), fmt::format("{}_{:05d}", s.table, i),
                           fmt::format("dn{}", i)});
  }
  return r;
}

errors::Result<Reply> Session::ShowTables() {
  Reply r;
  r.has_rows = true;
  r.rows.columns = {{"Tables_in_" + (db_.empty() ? std::string("dbsim") : db_), false}};
  for (const auto& name : env_.engine->TableNames()) r.rows.rows.push_back({name});
  return r;
}

namespace {

// A row of an information_schema table: its cells by column, and which of them are numbers.
struct SchemaRow {
  std::map<std::string, Cell> cells;
};

}  // namespace

errors::Result<Reply> Session::InfoSchemaSelect(const sql::SelectStmt& s) {
  const std::string& name = *s.info_schema;
  std::vector<std::string> columns;
  std::set<std::string> numeric;
  std::vector<SchemaRow> rows;
  // The tables live in whatever database a session names; with none, in "test".
  const std::string schema = db_.empty() ? "test" : db_;
  if (name == "PROCESSLIST") {
    columns = {"ID", "USER", "HOST", "DB", "COMMAND", "TIME", "STATE", "INFO"};
    numeric = {"ID", "TIME"};
    if (env_.processes != nullptr) {
      for (const ProcessList::Row& p : env_.processes->Rows()) {
        rows.push_back({{{"ID", std::to_string(p.id)},
                         {"USER", p.user},
                         {"HOST", p.host},
                         {"DB", p.db.empty() ? Cell() : Cell(p.db)},
                         {"COMMAND", p.command},
                         {"TIME", std::to_string(p.time)},
                         {"STATE", std::string(p.info ? "executing" : "")},
                         {"INFO", p.info}}});
      }
    }
  } else if (name == "TABLES" || name == "STATISTICS") {
    const bool tables = name == "TABLES";
    if (tables) {
      columns = {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "TABLE_TYPE", "ENGINE", "TABLE_COMMENT"};
    } else {
      columns = {"TABLE_CATALOG", "TABLE_SCHEMA", "TABLE_NAME", "NON_UNIQUE", "INDEX_NAME", "SEQ_IN_INDEX",
                 "COLUMN_NAME", "INDEX_COMMENT"};
      numeric = {"NON_UNIQUE", "SEQ_IN_INDEX"};
    }
    for (const Engine::TableInfo& t : env_.engine->Tables()) {
      if (tables) {
        rows.push_back({{{"TABLE_CATALOG", std::string("def")},
                         {"TABLE_SCHEMA", schema},
                         {"TABLE_NAME", t.name},
                         {"TABLE_TYPE", std::string("BASE TABLE")},
                         {"ENGINE", std::string("InnoDB")},
                         {"TABLE_COMMENT", t.comment}}});
        continue;
      }
      for (const auto& [index, comment] : t.indexes) {
        const bool primary = index == "PRIMARY";
        rows.push_back({{{"TABLE_CATALOG", std::string("def")},
                         {"TABLE_SCHEMA", schema},
                         {"TABLE_NAME", t.name},
                         {"NON_UNIQUE", std::string(primary ? "0" : "1")},
                         {"INDEX_NAME", index},
                         {"SEQ_IN_INDEX", std::string("1")},
                         {"COLUMN_NAME", std::string(primary ? "id" : "balance")},
                         {"INDEX_COMMENT", comment}}});
      }
    }
  } else {
    return errors::Fail(SqlErrf(code::kNoSuchTable, "42S02", "Table 'information_schema.{}' doesn't exist", name));
  }

  const auto known = [&](const std::string& c) {
    return std::find(columns.begin(), columns.end(), c) != columns.end();
  };
  for (const sql::Condition& c : s.where) {
    if (!known(c.column)) {
      return errors::Fail(SqlErrf(code::kBadField, "42S22", "Unknown column '{}' in 'where clause'", c.column));
    }
  }
  const auto value = [&](const sql::Operand& o) -> Cell {
    switch (o.kind) {
      case sql::Operand::kInt: return std::to_string(o.i);
      case sql::Operand::kString: return o.s;
      case sql::Operand::kNull: return std::nullopt;
      case sql::Operand::kConnectionId: return std::to_string(id_);
      case sql::Operand::kDatabase: return db_.empty() ? Cell() : Cell(db_);
    }
    return std::nullopt;
  };
  // NULL on either side matches nothing, as in SQL.
  const auto equal = [&](const Cell& cell, const Cell& v, bool number) {
    if (!cell || !v) return false;
    if (number) return *cell == *v;
    return sql::EqualsNoCase(*cell, *v);
  };
  const auto holds = [&](const SchemaRow& r, const sql::Condition& c) {
    const Cell& cell = r.cells.at(c.column);
    const bool number = numeric.count(c.column) > 0;
    switch (c.op) {
      case sql::Condition::kEq: return equal(cell, value(c.values[0]), number);
      case sql::Condition::kNe: {
        const Cell v = value(c.values[0]);
        return cell && v && !equal(cell, v, number);
      }
      case sql::Condition::kLike:
      case sql::Condition::kNotLike: {
        const Cell v = value(c.values[0]);
        if (!cell || !v) return false;
        return Like(*cell, *v) == (c.op == sql::Condition::kLike);
      }
      case sql::Condition::kIn:
        return std::any_of(c.values.begin(), c.values.end(), [&](const sql::Operand& o) {
          return equal(cell, value(o), number);
        });
    }
    return false;
  };
  std::vector<const SchemaRow*> kept;
  for (const SchemaRow& r : rows) {
    if (std::all_of(s.where.begin(), s.where.end(), [&](const sql::Condition& c) { return holds(r, c); })) {
      kept.push_back(&r);
    }
  }

  Reply out;
  out.has_rows = true;
  bool count = false;
  std::vector<std::string> proj;
  for (const auto& item : s.items) {
    if (item.kind == sql::SelectItem::kCount) {
      count = true;
      out.rows.columns.push_back({item.label, true});
    } else if (item.kind == sql::SelectItem::kStar) {
      for (const auto& c : columns) {
        proj.push_back(c);
        out.rows.columns.push_back({c, numeric.count(c) > 0});
      }
    } else if (item.kind == sql::SelectItem::kColumn && known(sql::Upper(item.name))) {
      proj.push_back(sql::Upper(item.name));
      out.rows.columns.push_back({item.label, numeric.count(proj.back()) > 0});
    } else {
      return errors::Fail(SqlErrf(code::kBadField, "42S22", "Unknown column '{}' in 'field list'", item.label));
    }
  }
  if (count) {
    if (!proj.empty()) {
      return errors::Fail(SqlErr(1140, "42000", "Mixing of aggregate and plain columns is not supported"));
    }
    out.rows.rows.push_back({std::to_string(kept.size())});
    return out;
  }
  for (const SchemaRow* r : kept) {
    std::vector<Cell> row;
    for (const std::string& c : proj) row.push_back(r->cells.at(c));
    out.rows.rows.push_back(std::move(row));
  }
  return out;
}

errors::Result<Reply> Session::Kill(const sql::KillStmt& s) {
  uint64_t id = 0;
  if (s.id.kind == sql::Operand::kConnectionId) {
    id = id_;
  } else if (s.id.kind == sql::Operand::kInt && s.id.i >= 0) {
    id = static_cast<uint64_t>(s.id.i);
  } else {
    return errors::Fail(SqlErr(code::kWrongValue, "HY000", "Incorrect arguments to KILL"));
  }
  if (env_.processes == nullptr || !env_.processes->Kill(id)) {
    return errors::Fail(SqlErrf(1094, "HY000", "Unknown thread id: {}", id));
  }
  return Ok();
}

}  // namespace dbsim
