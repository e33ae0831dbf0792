// What SHOW SESSION STATUS LIKE 'binlog_snapshot_%' answers with, for a scripted primary: the binary
// log position its read's snapshot stands at, which a replica must have applied before it is read.
#pragma once

#include <string>
#include <utility>

#include "tests/support/mysql/fake.h"

namespace testsupport {

inline mysql::FakeResult SnapshotPosition(std::string file, std::string position) {
  return mysql::FakeResult::Rows(
      {"Variable_name", "Value"},
      {{"Binlog_snapshot_file", std::move(file)}, {"Binlog_snapshot_position", std::move(position)}});
}

}  // namespace testsupport
