// What one statement answers: either an OK (affected rows) or a text result set.
//
// Plain values, built by the session and encoded by the protocol layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dbsim {

struct Column {
  std::string name;
  bool numeric = false;  // sent as a BIGINT column, else as text
};

using Cell = std::optional<std::string>;  // nullopt is SQL NULL

struct ResultSet {
  std::vector<Column> columns;
  std::vector<std::vector<Cell>> rows;
};

struct Reply {
  bool has_rows = false;
  ResultSet rows;
  uint64_t affected = 0;
};

}  // namespace dbsim
