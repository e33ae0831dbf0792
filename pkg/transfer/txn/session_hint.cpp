#include "pkg/transfer/txn/session_hint.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <string_view>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/mysql/errors.h"
#include "pkg/transfer/core/config.h"
#include "pkg/transfer/core/router.h"

namespace transfer {

namespace {

// The enabled sections that read one partition at a time, for the refusal.
std::string Readers(const Config& conf) {
  std::vector<std::string_view> out;
  if (conf.session_hint.enabled) out.push_back("session_hint");
  if (conf.replica_session_hint.enabled) out.push_back("replica_session_hint");
  if (out.empty()) out.push_back("session_hint");
  return fmt::format("{}", fmt::join(out, " and "));
}

}  // namespace

errors::Error SessionHint::Init(const context::Context& ctx, const Config& conf, const Connector& connector) {
  if (conf.for_mysql) {
    return errors::Errorf("{} cannot run with for_mysql: it reads the accounts one partition at a time, through the "
                          "partition hints of a server that lists the account table's partitions (SHOW TOPOLOGY), "
                          "and a plain MySQL server has neither; disable the section for this server",
                          Readers(conf));
  }

  auto conn = connector.Raw().Get(ctx);
  if (!conn) return errors::Wrap(conn.error(), "create conn failed");

  const std::string table = RouteScan(conf)().front();
  auto rows = conn->Query(ctx, "show topology from " + table);
  if (!rows && errors::As<mysql::ServerError>(rows.error()) != nullptr) {
    // 1064 on MariaDB: a server without the statement has no partition hints either.
    return errors::Wrapf(rows.error(),
                         "{} cannot run on this server: it reads the accounts one partition at a time, through "
                         "partition hints, and the server does not list the partitions of {} (SHOW TOPOLOGY: {}); "
                         "disable the section for this server",
                         Readers(conf), table, rows.error());
  }
  if (!rows) return errors::Wrapf(rows.error(), "failed to query on {}: {}", table, rows.error());

  const bool sevenColumns = rows->Columns().size() == 7;
  // Groups in the order first met: one partition name per row of the group, numbered from 0.
  std::vector<std::string> groupOrder;
  std::map<std::string, int64_t> groupCount;
  while (rows->Next()) {
    if (sevenColumns) {
      std::string id, group, tableName, partition, parent, physical, node;
      if (errors::Error err = rows->Scan(id, group, tableName, partition, parent, physical, node)) {
        return errors::Wrap(err, "failed to scan");
      }
      partitionNames.push_back(std::move(partition));
    } else {
      std::string id, group, tableName, partition;
      if (errors::Error err = rows->Scan(id, group, tableName, partition)) {
        return errors::Wrap(err, "failed to scan");
      }
      auto [it, added] = groupCount.emplace(group, 0);
      if (added) groupOrder.push_back(group);
      it->second++;
    }
  }
  for (const std::string& group : groupOrder) {
    for (int64_t i = 0; i < groupCount[group]; i++) partitionNames.push_back(fmt::format("{}:{}", group, i));
  }
  logging::LinePrint(fmt::format("all partitions: {}", fmt::join(partitionNames, ", ")));
  return {};
}

}  // namespace transfer
