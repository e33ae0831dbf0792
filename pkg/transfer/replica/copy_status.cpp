#include "pkg/transfer/replica/copy_status.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <map>

#include <fmt/format.h>

#include "pkg/mysql/errors.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/failure/server_errors.h"
#include "pkg/transfer/txn/xa_id.h"
#include "pkg/transfer/txn/xa_listing.h"

namespace transfer {

namespace {

// A question the server does not take, as opposed to a session that broke under it.
bool Refused(const errors::Error& err) { return errors::As<mysql::ServerError>(err) && !LostConnection(err); }

// One row of the status by column name. The servers name the columns in two generations
// (Slave_/Master_ and Replica_/Source_); the first name present counts.
class StatusRow {
 public:
  StatusRow(const std::vector<std::string>& columns, std::vector<std::optional<std::string>> fields) {
    for (size_t i = 0; i < columns.size() && i < fields.size(); i++) byName_[columns[i]] = std::move(fields[i]);
  }
  bool Has(std::string_view name) const { return byName_.contains(std::string(name)); }
  std::optional<std::string> Text(std::initializer_list<std::string_view> names) const {
    for (std::string_view n : names) {
      auto it = byName_.find(std::string(n));
      if (it != byName_.end()) return it->second;
    }
    return std::nullopt;
  }
  std::optional<int64_t> Int(std::initializer_list<std::string_view> names) const {
    const std::optional<std::string> t = Text(names);
    if (!t) return std::nullopt;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), n);
    if (ec != std::errc() || p != t->data() + t->size()) return std::nullopt;
    return n;
  }

 private:
  std::map<std::string, std::optional<std::string>> byName_;
};

CopyStatus FromRow(const StatusRow& r) {
  CopyStatus s;
  s.receiver = {r.Text({"Slave_IO_Running", "Replica_IO_Running"}).value_or(""), r.Int({"Last_IO_Errno"}).value_or(0),
                r.Text({"Last_IO_Error"}).value_or("")};
  s.applier = {r.Text({"Slave_SQL_Running", "Replica_SQL_Running"}).value_or(""), r.Int({"Last_SQL_Errno"}).value_or(0),
               r.Text({"Last_SQL_Error"}).value_or("")};
  s.secondsBehind = r.Int({"Seconds_Behind_Master", "Seconds_Behind_Source"});
  s.receivedFile = r.Text({"Master_Log_File", "Source_Log_File"}).value_or("");
  s.receivedPos = r.Int({"Read_Master_Log_Pos", "Read_Source_Log_Pos"}).value_or(-1);
  s.appliedFile = r.Text({"Relay_Master_Log_File", "Relay_Source_Log_File"}).value_or("");
  s.appliedPos = r.Int({"Exec_Master_Log_Pos", "Exec_Source_Log_Pos"}).value_or(-1);
  // MySQL lists its GTID sets one per line.
  std::string executed = r.Text({"Executed_Gtid_Set"}).value_or("");
  std::replace(executed.begin(), executed.end(), '\n', ' ');
  s.appliedGtid = executed;
  return s;
}

errors::Result<std::optional<CopyStatus>> AskWith(const context::Context& ctx, mysql::Executor& copy,
                                                  std::string_view question) {
  auto rows = copy.Query(ctx, question);
  if (!rows) return errors::Fail(rows.error());
  if (!rows->Next()) {
    if (errors::Error err = rows->Err()) return errors::Fail(err);
    return std::optional<CopyStatus>();
  }
  const std::vector<std::string> columns = rows->Columns();
  std::vector<std::optional<std::string>> fields(columns.size());
  std::vector<mysql::ScanDest> dest;
  for (auto& f : fields) dest.emplace_back(&f);
  if (errors::Error err = rows->ScanInto(dest)) return errors::Fail(err);
  rows->Close();
  const StatusRow row(columns, std::move(fields));
  CopyStatus s = FromRow(row);
  // MariaDB keeps the applied GTID position in a variable of its own (its column Gtid_IO_Pos is
  // only what was received).
  if (s.appliedGtid.empty() && row.Has("Gtid_IO_Pos")) {
    std::optional<std::string> gtid;
    if (errors::Error err = copy.QueryRow(ctx, "SELECT @@GLOBAL.gtid_slave_pos").Scan(gtid)) {
      if (!Refused(err)) return errors::Fail(err);
    }
    s.appliedGtid = gtid.value_or("");
  }
  return std::optional<CopyStatus>(std::move(s));
}

}  // namespace

std::string CopyStatus::Position() const {
  if (!appliedGtid.empty()) return "GTID " + appliedGtid;
  if (appliedFile.empty()) return "an unknown position";
  return fmt::format("{}:{}", appliedFile, appliedPos);
}

const CopyThread* CopyStatus::Broken() const {
  if (applier.Stopped() && applier.errorNumber != 0) return &applier;
  if (receiver.Stopped() && receiver.errorNumber != 0) return &receiver;
  return nullptr;
}

std::string DescribeStop(const CopyStatus& s, const CopyThread& t) {
  std::string out = fmt::format("error {}", t.errorNumber);
  if (t.errorNumber > 0 && t.errorNumber <= UINT16_MAX) {
    if (const ServerErrorRow* row = FindServerError(static_cast<uint16_t>(t.errorNumber))) {
      std::string_view symbol = row->symbol;
      if (symbol.starts_with("ER_")) symbol.remove_prefix(3);
      fmt::format_to(std::back_inserter(out), " {}", symbol);
    }
  }
  fmt::format_to(std::back_inserter(out), " at {}", s.Position());
  if (!t.error.empty()) fmt::format_to(std::back_inserter(out), ": {}", t.error);
  return out;
}

errors::Result<std::optional<CopyStatus>> AskCopyStatus(const context::Context& ctx, mysql::Executor& copy) {
  auto s = AskWith(ctx, copy, "SHOW SLAVE STATUS");
  if (s || !Refused(s.error())) return s;
  // Servers that have dropped the older words.
  auto r = AskWith(ctx, copy, "SHOW REPLICA STATUS");
  if (r || !Refused(r.error())) return r;
  return errors::Fail(errors::NewWithPayload(
      "SHOW SLAVE STATUS and SHOW REPLICA STATUS refused: " + r.error().Message(), CopyStatusRefused{}, r.error()));
}

std::optional<bool> ApplierWaitsOnPreparedBranch(const context::Context& ctx, mysql::Executor& copy) {
  // A prepared XA branch belongs to no session (thread id 0). The applier is the SQL thread, or one
  // of its workers where it applies in parallel.
  int64_t waits = 0;
  if (errors::Error err =
          copy.QueryRow(ctx,
                        "SELECT COUNT(*) FROM information_schema.INNODB_LOCK_WAITS w "
                        "JOIN information_schema.INNODB_TRX r ON r.trx_id = w.requesting_trx_id "
                        "JOIN information_schema.INNODB_TRX b ON b.trx_id = w.blocking_trx_id "
                        "JOIN information_schema.PROCESSLIST p ON p.ID = r.trx_mysql_thread_id "
                        "WHERE b.trx_mysql_thread_id = 0 AND p.COMMAND IN ('Slave_SQL', 'Slave_worker')")
              .Scan(waits)) {
    return std::nullopt;
  }
  return waits > 0;
}

errors::Result<std::vector<std::string>> BranchesEndedOnlyOnPrimary(const context::Context& ctx, mysql::Executor& copy,
                                                                    mysql::Executor& primary, std::string_view tag) {
  auto onCopy = ListXaBranches(ctx, copy);
  if (!onCopy) return errors::Fail(onCopy.error());
  std::vector<DriverXaId> ours;
  for (const DriverXaId& id : onCopy->own) {
    if (!tag.empty() && id.tag == tag) ours.push_back(id);
  }
  if (ours.empty()) return std::vector<std::string>{};
  // Asked after the copy: a branch the primary no longer lists was ended there before the copy
  // was seen holding it.
  auto onPrimary = ListXaBranches(ctx, primary);
  if (!onPrimary) return errors::Fail(onPrimary.error());
  std::vector<std::string> out;
  for (const DriverXaId& id : ours) {
    if (!onPrimary->Lists(id)) out.push_back(XaIdLiteral(id));
  }
  return out;
}

}  // namespace transfer
