// The rows a read of the accounts table answers with, for a scripted server: one {id, balance,
// version} triple per row. A pure function; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/mysql/fake.h"

namespace testsupport {

inline mysql::FakeResult AccountRows(const std::vector<std::array<int64_t, 3>>& rows) {
  std::vector<std::vector<std::optional<std::string>>> out;
  for (const auto& r : rows) out.push_back({std::to_string(r[0]), std::to_string(r[1]), std::to_string(r[2])});
  return mysql::FakeResult::Rows({"id", "balance", "version"}, std::move(out));
}

}  // namespace testsupport
