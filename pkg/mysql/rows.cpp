/*
 * Walks a result row by row and converts its text fields into C++ values. Rows drives a RowSource
 * and tracks whether a current row exists; ScanInto pairs each field with its destination and lets
 * ScanOne pick the conversion by the destination's type. Next must succeed before each row is
 * scanned. Row wraps the same steps for a single row and holds back the statement's error until it
 * is scanned.
 */
#include "pkg/mysql/rows.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "pkg/mysql/errors.h"

namespace mysql {
namespace {

class TableSource final : public RowSource {
 public:
  explicit TableSource(Table t) : t_(std::move(t)) {}
  const std::vector<std::string>& Columns() const override { return t_.columns; }
  // The index moves only while rows remain, so cur_ stays on the last row after the end. Field
  // relies on a successful Next, which Rows checks through onRow_.
  bool Next() override {
    if (next_ >= t_.rows.size()) return false;
    cur_ = next_++;
    return true;
  }
  std::optional<std::string_view> Field(size_t i) const override {
    const auto& row = t_.rows[cur_];
    if (i >= row.size() || !row[i]) return std::nullopt;
    return std::string_view(*row[i]);
  }

 private:
  Table t_;
  size_t next_ = 0, cur_ = 0;
};

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, int64_t>) return "int64";
  if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  if constexpr (std::is_same_v<T, int32_t>) return "int32";
  return "string";
}

errors::Error ColumnError(size_t i, std::string_view name, std::string_view what) {
  return errors::Errorf("sql: Scan error on column index {}, name {:?}: {}", i, name, what);
}

// The whole text must be consumed and out is written only on success. For int32, "12" gives 12,
// "12a" and "" are invalid syntax, and "3000000000" is out of range. The message quotes at most 64
// bytes of the text.
template <class T>
errors::Error ParseInt(std::string_view text, T& out, size_t i, std::string_view name) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc() && end == text.data() + text.size()) {
    out = v;
    return {};
  }
  const bool range = ec == std::errc::result_out_of_range;
  std::string_view shown = text.substr(0, 64);
  return ColumnError(i, name,
                     fmt::format("converting {:?}{} to {}: {}", shown, text.size() > 64 ? "..." : "",
                                 TypeName<T>(), range ? "value out of range" : "invalid syntax"));
}

// Visitor over ScanDest for one column. Overload resolution prefers the string and optional forms
// to the plain T* template, which is left with the integers.
struct ScanOne {
  std::optional<std::string_view> field;
  size_t i;
  std::string_view name;

  errors::Error Null(std::string_view type) const {
    return ColumnError(i, name, fmt::format("converting NULL to {} is unsupported", type));
  }
  errors::Error operator()(std::string* d) const {
    if (!field) return Null("string");
    d->assign(*field);
    return {};
  }
  template <class T>
  errors::Error operator()(T* d) const {
    if (!field) return Null(TypeName<T>());
    return ParseInt(*field, *d, i, name);
  }
  errors::Error operator()(std::optional<std::string>* d) const {
    if (field) {
      d->emplace(*field);
    } else {
      d->reset();
    }
    return {};
  }
  template <class T>
  errors::Error operator()(std::optional<T>* d) const {
    if (!field) {
      d->reset();
      return {};
    }
    // Parsing into a local keeps the caller's optional unchanged when the text is bad.
    T v{};
    if (auto err = ParseInt(*field, v, i, name)) return err;
    *d = v;
    return {};
  }
};

}  // namespace

std::unique_ptr<RowSource> NewTableSource(Table table) {
  return std::make_unique<TableSource>(std::move(table));
}

const std::vector<std::string>& Rows::Columns() const {
  static const std::vector<std::string> none;
  return src_ ? src_->Columns() : none;
}

bool Rows::Next() {
  onRow_ = false;
  if (!src_) return false;
  if (src_->Next()) {
    onRow_ = true;
    return true;
  }
  // The error is copied before Close destroys the source. After an error the source stays, so
  // Columns still works, but onRow_ is false and Scan is refused.
  err_ = src_->Err();
  if (!err_) Close();
  return false;
}

errors::Error Rows::ScanInto(std::span<const ScanDest> dest) {
  if (!src_) return errors::New("sql: Rows are closed");
  if (!onRow_) return errors::New("sql: Scan called without calling Next");
  const auto& cols = src_->Columns();
  if (dest.size() != cols.size()) {
    return errors::Errorf("sql: expected {} destination arguments in Scan, not {}", cols.size(),
                          dest.size());
  }
  // Stops at the first column that fails; destinations before it have already been written.
  for (size_t i = 0; i < dest.size(); ++i) {
    if (auto err = std::visit(ScanOne{src_->Field(i), i, cols[i]}, dest[i])) return err;
  }
  return {};
}

void Rows::Close() {
  src_.reset();
  onRow_ = false;
}

Row::Row(errors::Result<Rows> rows) {
  if (rows) {
    rows_ = std::move(*rows);
  } else {
    err_ = rows.error();
  }
}

// Takes the first row and closes the rest, so a second call finds no source and returns
// ErrNoRows(). An error met while fetching is reported ahead of ErrNoRows().
errors::Error Row::ScanInto(std::span<const ScanDest> dest) {
  if (err_) return err_;
  if (!rows_.Next()) {
    if (auto err = rows_.Err()) return err;
    return ErrNoRows();
  }
  auto err = rows_.ScanInto(dest);
  rows_.Close();
  return err;
}

}  // namespace mysql
