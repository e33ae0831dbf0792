// The rows of one statement's result and their conversion into C++ values.
//
// Rows is move-only and used by one thread at a time. The Rows a query returns are complete in
// memory and hold no connection; the Rows a stream hands its visitor are read from the session as
// they are taken and are valid only inside the visit (see Executor::StreamArgs).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/errors/errors.h"

namespace mysql {

// Where rows come from: the client library's result (stored or streamed), or a table in memory.
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual const std::vector<std::string>& Columns() const = 0;
  // Moves to the next row; false after the last one or on an error (then Err tells).
  virtual bool Next() = 0;
  // Column i of the current row; nullopt for NULL. Valid until the next call of Next.
  virtual std::optional<std::string_view> Field(size_t i) const = 0;
  virtual errors::Error Err() const { return {}; }
};

// A result written out: column names and rows of texts (nullopt is NULL).
struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

std::unique_ptr<RowSource> NewTableSource(Table table);

// What Scan can write into.
using ScanDest = std::variant<std::string*, int64_t*, uint64_t*, int32_t*, std::optional<std::string>*,
                              std::optional<int64_t>*, std::optional<uint64_t>*>;
// Scan's destinations, in order, as ScanInto takes them.
template <class... D>
std::array<ScanDest, sizeof...(D)> ScanDests(D&... dest) {
  return {ScanDest(&dest)...};
}

class Rows {
 public:
  Rows() = default;
  explicit Rows(std::unique_ptr<RowSource> src) : src_(std::move(src)) {}
  static Rows FromTable(Table table) { return Rows(NewTableSource(std::move(table))); }
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // Column names; empty once closed.
  const std::vector<std::string>& Columns() const;
  // Moves to the next row; false at the end (the rows are then closed) or on an error.
  bool Next();
  // Converts the current row's columns, one destination per column, in order. NULL only goes
  // into an optional; numbers must be whole decimal texts that fit the destination.
  template <class... D>
  errors::Error Scan(D&... dest) {
    return ScanInto(ScanDests(dest...));
  }
  errors::Error ScanInto(std::span<const ScanDest> dest);
  // The error that ended the iteration, if any.
  errors::Error Err() const { return err_; }
  void Close();

 private:
  std::unique_ptr<RowSource> src_;
  bool onRow_ = false;
  errors::Error err_;
};

// The first row of a result, as QueryRow returns it: the statement's error, or ErrNoRows() when
// the result is empty, comes out of Scan.
class Row {
 public:
  explicit Row(errors::Result<Rows> rows);

  template <class... D>
  errors::Error Scan(D&... dest) {
    return ScanInto(ScanDests(dest...));
  }
  errors::Error ScanInto(std::span<const ScanDest> dest);
  // The statement's error, without scanning.
  errors::Error Err() const { return err_; }

 private:
  errors::Error err_;
  Rows rows_;
};

}  // namespace mysql
