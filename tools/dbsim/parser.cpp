#include "tools/dbsim/parser.h"

#include <charconv>
#include <limits>

#include "tools/dbsim/lexer.h"
#include "tools/dbsim/no_case.h"
#include "tools/dbsim/sql_error.h"

namespace dbsim::sql {

namespace {

class Parser {
 public:
  Parser(std::string_view text, std::vector<Token> toks) : text_(text), toks_(std::move(toks)) {}

  errors::Result<sql::Statement> ParseStatement();

 private:
  using E = errors::Error;

  const Token* Peek(size_t ahead = 0) const {
    return pos_ + ahead < toks_.size() ? &toks_[pos_ + ahead] : nullptr;
  }
  bool AtEnd() const { return pos_ >= toks_.size(); }
  bool IsKw(std::string_view kw, size_t ahead = 0) const {
    const Token* t = Peek(ahead);
    return t && t->kind == Tok::kIdent && EqualsNoCase(t->text, kw);
  }
  bool AcceptKw(std::string_view kw) {
    if (!IsKw(kw)) return false;
    ++pos_;
    return true;
  }
  bool IsPunct(char c, size_t ahead = 0) const {
    const Token* t = Peek(ahead);
    return t && t->kind == Tok::kPunct && t->text[0] == c;
  }
  bool AcceptPunct(char c) {
    if (!IsPunct(c)) return false;
    ++pos_;
    return true;
  }
  E Error(std::string_view what) const {
    std::string near = AtEnd() ? std::string() : toks_[pos_].text;
    return SqlErrf(code::kParse, "42000",
                   "You have an error in your SQL syntax; {} near '{}' in '{}'", what, near,
                   text_.substr(0, 200));
  }
  E ExpectKw(std::string_view kw) { return AcceptKw(kw) ? E() : Error(fmt::format("expected {}", kw)); }
  E ExpectPunct(char c) {
    return AcceptPunct(c) ? E() : Error(fmt::format("expected '{}'", c));
  }

  errors::Result<std::string> Ident() {
    const Token* t = Peek();
    if (!t || (t->kind != Tok::kIdent && t->kind != Tok::kQuotedIdent)) {
      return errors::Fail(Error("expected a name"));
    }
    ++pos_;
    return t->text;
  }
  // A table name, optionally qualified by a database name (which is dropped).
  errors::Result<std::string> TableName() {
    auto name = Ident();
    if (!name) return name;
    if (AcceptPunct('.')) return Ident();
    return name;
  }
  errors::Result<int64_t> SignedInt() {
    bool neg = false;
    while (IsPunct('-') || IsPunct('+')) {
      if (Peek()->text[0] == '-') neg = !neg;
      ++pos_;
    }
    const Token* t = Peek();
    if (!t || t->kind != Tok::kInt) return errors::Fail(Error("expected a number"));
    ++pos_;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(t->text.data(), t->text.data() + t->text.size(), v);
    const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (ec != std::errc() || v > limit) return errors::Fail(Error("number out of range"));
    if (neg) return v == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
    return static_cast<int64_t>(v);
  }
  errors::Result<std::string> StringLit() {
    const Token* t = Peek();
    if (!t || t->kind != Tok::kString) return errors::Fail(Error("expected a string"));
    ++pos_;
    return t->text;
  }

  errors::Result<sql::Statement> Select();
  errors::Result<sql::Statement> Update();
  errors::Result<sql::Statement> Insert();
  errors::Result<sql::Statement> Create();
  errors::Result<sql::Statement> Drop();
  errors::Result<sql::Statement> Xa();
  errors::Result<sql::Statement> Set();
  errors::Result<sql::Statement> Show();
  errors::Result<sql::Statement> Kill();
  errors::Result<Operand> ParseOperand();
  E InfoSchemaWhere(SelectStmt& s);
  errors::Result<Xid> ParseXid();
  errors::Result<SetValue> ParseSetValue();
  E SkipTransactionCharacteristics();

  std::string_view text_;
  std::vector<Token> toks_;
  size_t pos_ = 0;
};

errors::Result<sql::Statement> Parser::ParseStatement() {
  errors::Result<sql::Statement> st = errors::Fail(Error("unknown statement"));
  if (IsKw("select")) {
    st = Select();
  } else if (IsKw("update")) {
    st = Update();
  } else if (IsKw("insert")) {
    st = Insert();
  } else if (IsKw("create")) {
    st = Create();
  } else if (IsKw("drop")) {
    st = Drop();
  } else if (AcceptKw("begin")) {
    AcceptKw("work");
    st = BeginStmt{};
  } else if (AcceptKw("start")) {
    if (auto e = ExpectKw("transaction")) return errors::Fail(e);
    BeginStmt b;
    while (!AtEnd() && !IsPunct(';')) {
      if (AcceptKw("read")) {
        if (AcceptKw("only")) {
          b.read_only = true;
        } else if (auto e = ExpectKw("write")) {
          return errors::Fail(e);
        }
      } else if (AcceptKw("with")) {
        if (auto e = ExpectKw("consistent")) return errors::Fail(e);
        if (auto e = ExpectKw("snapshot")) return errors::Fail(e);
      } else {
        return errors::Fail(Error("unknown transaction characteristic"));
      }
      AcceptPunct(',');
    }
    st = b;
  } else if (AcceptKw("commit")) {
    AcceptKw("work");
    st = CommitStmt{};
  } else if (AcceptKw("rollback")) {
    AcceptKw("work");
    st = RollbackStmt{};
  } else if (IsKw("xa")) {
    st = Xa();
  } else if (IsKw("set")) {
    st = Set();
  } else if (IsKw("show")) {
    st = Show();
  } else if (IsKw("kill")) {
    st = Kill();
  } else if (AcceptKw("use")) {
    auto db = Ident();
    if (!db) return errors::Fail(db.error());
    st = UseStmt{*db};
  }
  if (!st) return st;
  AcceptPunct(';');
  if (!AtEnd()) return errors::Fail(Error("unexpected text after the statement"));
  return st;
}

errors::Result<sql::Statement> Parser::Select() {
  ++pos_;  // SELECT
  SelectStmt s;
  do {
    SelectItem item;
    if (AcceptPunct('*')) {
      item.kind = SelectItem::kStar;
      item.label = "*";
    } else if (IsPunct('@') && IsPunct('@', 1)) {
      pos_ += 2;
      std::string name;
      auto first = Ident();
      if (!first) return errors::Fail(first.error());
      name = *first;
      if (AcceptPunct('.')) {  // @@session.x / @@global.x
        auto second = Ident();
        if (!second) return errors::Fail(second.error());
        name = *second;
        item.label = fmt::format("@@{}.{}", *first, *second);
      } else {
        item.label = "@@" + name;
      }
      item.kind = SelectItem::kSysVar;
      item.name = name;
    } else if (Peek() && Peek()->kind == Tok::kString) {
      item.kind = SelectItem::kString;
      item.name = Peek()->text;
      item.label = item.name;
      ++pos_;
    } else if (Peek() && (Peek()->kind == Tok::kInt || IsPunct('-'))) {
      auto v = SignedInt();
      if (!v) return errors::Fail(v.error());
      item.kind = SelectItem::kInt;
      item.value = *v;
      item.label = std::to_string(*v);
    } else if (AcceptKw("null")) {
      item.kind = SelectItem::kNull;
      item.label = "NULL";
    } else {
      auto name = Ident();
      if (!name) return errors::Fail(name.error());
      if (AcceptPunct('(')) {
        std::string arg;
        if (EqualsNoCase(*name, "coalesce") && IsKw("sum") && IsPunct('(', 1)) {
          // COALESCE(SUM(col), n), as the count at the end asks for the sum of an empty table.
          pos_ += 2;
          auto col = Ident();
          if (!col) return errors::Fail(col.error());
          if (auto e = ExpectPunct(')')) return errors::Fail(e);
          if (auto e = ExpectPunct(',')) return errors::Fail(e);
          auto v = SignedInt();
          if (!v) return errors::Fail(v.error());
          item.kind = SelectItem::kSum;
          item.name = *col;
          item.coalesce = *v;
          arg = fmt::format("SUM({}), {}", *col, *v);
        } else if (EqualsNoCase(*name, "sum")) {
          auto col = Ident();
          if (!col) return errors::Fail(col.error());
          item.kind = SelectItem::kSum;
          item.name = arg = *col;
        } else if (EqualsNoCase(*name, "count")) {
          if (AcceptPunct('*')) {
            arg = "*";
          } else {
            auto col = Ident();
            if (!col) return errors::Fail(col.error());
            arg = *col;
          }
          item.kind = SelectItem::kCount;
        } else {
          item.kind = SelectItem::kFunc;
          item.name = *name;
          // Literal arguments only (GET_LOCK('name', 0)).
          while (!IsPunct(')')) {
            if (!item.args.empty()) {
              if (auto e = ExpectPunct(',')) return errors::Fail(e);
              arg += ", ";
            }
            if (Peek() && Peek()->kind == Tok::kString) {
              item.args.push_back(Peek()->text);
              ++pos_;
            } else {
              auto v = SignedInt();
              if (!v) return errors::Fail(v.error());
              item.args.push_back(std::to_string(*v));
            }
            arg += item.args.back();
          }
        }
        if (auto e = ExpectPunct(')')) return errors::Fail(e);
        item.label = fmt::format("{}({})", *name, arg);
      } else {
        item.kind = SelectItem::kColumn;
        item.name = *name;
        if (AcceptPunct('.')) {  // t.col
          auto col = Ident();
          if (!col) return errors::Fail(col.error());
          item.name = *col;
        }
        item.label = item.name;
      }
    }
    if (AcceptKw("as")) {
      auto alias = Peek() && Peek()->kind == Tok::kString ? StringLit() : Ident();
      if (!alias) return errors::Fail(alias.error());
      item.label = *alias;
    }
    s.items.push_back(std::move(item));
  } while (AcceptPunct(','));

  if (IsKw("from") && IsKw("information_schema", 1) && IsPunct('.', 2)) {
    pos_ += 3;
    auto t = Ident();
    if (!t) return errors::Fail(t.error());
    s.info_schema = Upper(*t);
    if (AcceptKw("where")) {
      if (auto e = InfoSchemaWhere(s)) return errors::Fail(e);
    }
  } else if (AcceptKw("from")) {
    auto t = TableName();
    if (!t) return errors::Fail(t.error());
    s.table = *t;
    if (IsKw("as") && IsKw("of", 1)) {
      pos_ += 2;
      if (auto e = ExpectKw("timestamp")) return errors::Fail(e);
      auto when = StringLit();
      if (!when) return errors::Fail(when.error());
      s.as_of = *when;
    }
    if (AcceptKw("where")) {
      auto col = Ident();
      if (!col) return errors::Fail(col.error());
      if (EqualsNoCase(*col, "mod") && AcceptPunct('(')) {
        // MOD(id, n) = r: one share of the accounts, as the count at the end of a share sums them.
        auto id = Ident();
        if (!id) return errors::Fail(id.error());
        if (!EqualsNoCase(*id, "id")) return errors::Fail(Error("only 'MOD(id, <n>) = <r>' is supported in WHERE"));
        if (auto e = ExpectPunct(',')) return errors::Fail(e);
        auto n = SignedInt();
        if (!n) return errors::Fail(n.error());
        if (auto e = ExpectPunct(')')) return errors::Fail(e);
        if (auto e = ExpectPunct('=')) return errors::Fail(e);
        auto r = SignedInt();
        if (!r) return errors::Fail(r.error());
        if (*n <= 0) return errors::Fail(Error("MOD(id, <n>) needs n above 0"));
        s.where_mod = std::pair{*n, *r};
      } else if (!EqualsNoCase(*col, "id")) {
        return errors::Fail(
            Error("only 'id = <n>', 'id IN (<n>, ...)' and 'MOD(id, <n>) = <r>' are supported in WHERE"));
      } else if (AcceptKw("in")) {
        if (auto e = ExpectPunct('(')) return errors::Fail(e);
        do {
          auto v = SignedInt();
          if (!v) return errors::Fail(v.error());
          s.where_in.push_back(*v);
        } while (AcceptPunct(','));
        if (auto e = ExpectPunct(')')) return errors::Fail(e);
      } else {
        if (auto e = ExpectPunct('=')) return errors::Fail(e);
        auto v = SignedInt();
        if (!v) return errors::Fail(v.error());
        s.where_id = *v;
      }
    }
    if (AcceptKw("order")) {
      if (auto e = ExpectKw("by")) return errors::Fail(e);
      auto col = Ident();
      if (!col) return errors::Fail(col.error());
      s.order_by = *col;
      if (AcceptKw("desc")) {
        s.order_desc = true;
      } else {
        AcceptKw("asc");
      }
    }
  }
  if (AcceptKw("limit")) {
    auto v = SignedInt();
    if (!v) return errors::Fail(v.error());
    if (*v < 0) return errors::Fail(Error("negative LIMIT"));
    s.limit = *v;
  }
  if (AcceptKw("for")) {
    if (auto e = ExpectKw("update")) return errors::Fail(e);
    s.for_update = true;
  } else if (AcceptKw("lock")) {
    if (auto e = ExpectKw("in")) return errors::Fail(e);
    if (auto e = ExpectKw("share")) return errors::Fail(e);
    if (auto e = ExpectKw("mode")) return errors::Fail(e);
    s.lock_share = true;
  }
  return s;
}

errors::Result<sql::Statement> Parser::Update() {
  ++pos_;
  UpdateStmt u;
  auto t = TableName();
  if (!t) return errors::Fail(t.error());
  u.table = *t;
  if (auto e = ExpectKw("set")) return errors::Fail(e);
  do {
    Assignment a;
    auto col = Ident();
    if (!col) return errors::Fail(col.error());
    a.column = *col;
    if (auto e = ExpectPunct('=')) return errors::Fail(e);
    if (Peek() && Peek()->kind == Tok::kIdent && !IsKw("null")) {
      auto src = Ident();
      if (!src) return errors::Fail(src.error());
      if (AcceptPunct('(')) {
        if (!EqualsNoCase(*src, "now") && !EqualsNoCase(*src, "current_timestamp")) {
          return errors::Fail(Error("unsupported function"));
        }
        if (auto e = ExpectPunct(')')) return errors::Fail(e);
        a.kind = Assignment::kNow;
      } else {
        if (!EqualsNoCase(*src, a.column)) {
          return errors::Fail(Error("only '<column> = <column> + <n>' is supported"));
        }
        bool minus = false;
        if (AcceptPunct('-')) {
          minus = true;
        } else if (auto e = ExpectPunct('+')) {
          return errors::Fail(e);
        }
        auto v = SignedInt();
        if (!v) return errors::Fail(v.error());
        a.kind = Assignment::kAdd;
        if (minus) {
          if (*v == std::numeric_limits<int64_t>::min()) return errors::Fail(Error("number out of range"));
          a.value = -*v;
        } else {
          a.value = *v;
        }
      }
    } else {
      auto v = SignedInt();
      if (!v) return errors::Fail(v.error());
      a.kind = Assignment::kSet;
      a.value = *v;
    }
    u.sets.push_back(std::move(a));
  } while (AcceptPunct(','));
  if (auto e = ExpectKw("where")) return errors::Fail(e);
  auto col = Ident();
  if (!col) return errors::Fail(col.error());
  if (!EqualsNoCase(*col, "id")) return errors::Fail(Error("only 'id = <n>' is supported in WHERE"));
  if (auto e = ExpectPunct('=')) return errors::Fail(e);
  auto id = SignedInt();
  if (!id) return errors::Fail(id.error());
  u.where_id = *id;
  return u;
}

errors::Result<sql::Statement> Parser::Insert() {
  ++pos_;
  if (auto e = ExpectKw("into")) return errors::Fail(e);
  InsertStmt ins;
  auto t = TableName();
  if (!t) return errors::Fail(t.error());
  ins.table = *t;
  if (auto e = ExpectPunct('(')) return errors::Fail(e);
  do {
    auto col = Ident();
    if (!col) return errors::Fail(col.error());
    ins.columns.push_back(*col);
  } while (AcceptPunct(','));
  if (auto e = ExpectPunct(')')) return errors::Fail(e);
  if (!AcceptKw("values") && !AcceptKw("value")) return errors::Fail(Error("expected VALUES"));
  do {
    if (auto e = ExpectPunct('(')) return errors::Fail(e);
    std::vector<int64_t> row;
    do {
      auto v = SignedInt();
      if (!v) return errors::Fail(v.error());
      row.push_back(*v);
    } while (AcceptPunct(','));
    if (auto e = ExpectPunct(')')) return errors::Fail(e);
    if (row.size() != ins.columns.size()) {
      return errors::Fail(SqlErr(1136, "21S01", "Column count doesn't match value count"));
    }
    ins.rows.push_back(std::move(row));
  } while (AcceptPunct(','));
  return ins;
}

errors::Result<sql::Statement> Parser::Create() {
  ++pos_;
  if (AcceptKw("database") || AcceptKw("schema")) {
    while (!AtEnd() && !IsPunct(';')) ++pos_;
    return NoopStmt{};
  }
  bool is_index = AcceptKw("index");
  if (!is_index && AcceptKw("unique")) {
    if (auto e = ExpectKw("index")) return errors::Fail(e);
    is_index = true;
  }
  if (is_index) {
    CreateIndexStmt ci;
    auto idx = Ident();
    if (!idx) return errors::Fail(idx.error());
    ci.index = *idx;
    if (auto e = ExpectKw("on")) return errors::Fail(e);
    auto t = TableName();
    if (!t) return errors::Fail(t.error());
    ci.table = *t;
    if (auto e = ExpectPunct('(')) return errors::Fail(e);
    do {
      auto col = Ident();
      if (!col) return errors::Fail(col.error());
    } while (AcceptPunct(','));
    if (auto e = ExpectPunct(')')) return errors::Fail(e);
    if (AcceptKw("comment")) {
      auto c = StringLit();
      if (!c) return errors::Fail(c.error());
      ci.comment = *c;
    }
    return ci;
  }
  if (auto e = ExpectKw("table")) return errors::Fail(e);
  CreateTableStmt ct;
  if (AcceptKw("if")) {
    if (auto e = ExpectKw("not")) return errors::Fail(e);
    if (auto e = ExpectKw("exists")) return errors::Fail(e);
    ct.if_not_exists = true;
  }
  auto t = TableName();
  if (!t) return errors::Fail(t.error());
  ct.name = *t;
  if (auto e = ExpectPunct('(')) return errors::Fail(e);
  // Each top-level element is a column (name first) or a key clause; nested parentheses and
  // literals inside a definition are skipped.
  for (;;) {
    if (AtEnd()) return errors::Fail(Error("unterminated column list"));
    bool is_key = IsKw("primary") || IsKw("key") || IsKw("index") || IsKw("unique") ||
                  IsKw("constraint");
    if (!is_key) {
      auto col = Ident();
      if (!col) return errors::Fail(col.error());
      ct.columns.push_back(*col);
    }
    int depth = 0;
    while (!AtEnd()) {
      if (IsPunct('(')) {
        ++depth;
      } else if (IsPunct(')')) {
        if (depth == 0) break;
        --depth;
      } else if (IsPunct(',') && depth == 0) {
        break;
      }
      ++pos_;
    }
    if (AcceptPunct(',')) continue;
    if (auto e = ExpectPunct(')')) return errors::Fail(e);
    break;
  }
  // Table options are accepted as they are, but for the comment, which the last COMMENT option
  // sets; a partition clause comes last and its partitions' comments are their own.
  while (!AtEnd() && !IsPunct(';')) {
    if (IsKw("partition")) {
      while (!AtEnd() && !IsPunct(';')) ++pos_;
      break;
    }
    if (AcceptKw("comment")) {
      AcceptPunct('=');
      auto c = StringLit();
      if (!c) return errors::Fail(c.error());
      ct.comment = *c;
      continue;
    }
    ++pos_;
  }
  return ct;
}

errors::Result<sql::Statement> Parser::Drop() {
  ++pos_;
  if (AcceptKw("database") || AcceptKw("schema")) {
    while (!AtEnd() && !IsPunct(';')) ++pos_;
    return NoopStmt{};
  }
  if (auto e = ExpectKw("table")) return errors::Fail(e);
  DropTableStmt d;
  if (AcceptKw("if")) {
    if (auto e = ExpectKw("exists")) return errors::Fail(e);
    d.if_exists = true;
  }
  do {
    auto t = TableName();
    if (!t) return errors::Fail(t.error());
    d.names.push_back(*t);
  } while (AcceptPunct(','));
  return d;
}

errors::Result<Xid> Parser::ParseXid() {
  Xid x;
  auto part = [&]() -> errors::Result<std::string> {
    const Token* t = Peek();
    if (t && t->kind == Tok::kString) return StringLit();
    if (t && t->kind == Tok::kInt) {
      ++pos_;
      return t->text;
    }
    return errors::Fail(Error("expected an XA identifier"));
  };
  auto g = part();
  if (!g) return errors::Fail(g.error());
  x.gtrid = *g;
  if (AcceptPunct(',')) {
    auto b = part();
    if (!b) return errors::Fail(b.error());
    x.bqual = *b;
    if (AcceptPunct(',')) {
      auto f = SignedInt();
      if (!f) return errors::Fail(f.error());
      x.format_id = *f;
    }
  }
  if (x.gtrid.empty() || x.gtrid.size() > 64 || x.bqual.size() > 64) {
    return errors::Fail(SqlErr(code::kXaInval, "XAE05", "XAER_INVAL: Invalid arguments (or unsupported command)"));
  }
  return x;
}

errors::Result<sql::Statement> Parser::Xa() {
  ++pos_;
  XaStmt x;
  if (AcceptKw("start") || AcceptKw("begin")) {
    x.op = XaStmt::kStart;
  } else if (AcceptKw("end")) {
    x.op = XaStmt::kEnd;
  } else if (AcceptKw("prepare")) {
    x.op = XaStmt::kPrepare;
  } else if (AcceptKw("commit")) {
    x.op = XaStmt::kCommit;
  } else if (AcceptKw("rollback")) {
    x.op = XaStmt::kRollback;
  } else if (AcceptKw("recover")) {
    x.op = XaStmt::kRecover;
    if (AcceptKw("convert")) {
      if (auto e = ExpectKw("xid")) return errors::Fail(e);
    }
    return x;
  } else {
    return errors::Fail(Error("unknown XA command"));
  }
  auto xid = ParseXid();
  if (!xid) return errors::Fail(xid.error());
  x.xid = *xid;
  if (x.op == XaStmt::kCommit && AcceptKw("one")) {
    if (auto e = ExpectKw("phase")) return errors::Fail(e);
    x.one_phase = true;
  }
  if (x.op == XaStmt::kStart) {
    if (AcceptKw("join") || AcceptKw("resume")) {
      return errors::Fail(SqlErr(code::kXaInval, "XAE05", "XAER_INVAL: Invalid arguments (or unsupported command)"));
    }
  }
  if (x.op == XaStmt::kEnd && AcceptKw("suspend")) {
    return errors::Fail(SqlErr(code::kXaInval, "XAE05", "XAER_INVAL: Invalid arguments (or unsupported command)"));
  }
  return x;
}

errors::Result<SetValue> Parser::ParseSetValue() {
  SetValue v;
  const Token* t = Peek();
  if (!t) return errors::Fail(Error("expected a value"));
  if (t->kind == Tok::kString) {
    v.kind = SetValue::kString;
    v.s = t->text;
    ++pos_;
  } else if (t->kind == Tok::kIdent) {
    v.kind = SetValue::kWord;
    v.s = t->text;
    ++pos_;
  } else {
    auto i = SignedInt();
    if (!i) return errors::Fail(i.error());
    v.kind = SetValue::kInt;
    v.i = *i;
  }
  return v;
}

errors::Error Parser::SkipTransactionCharacteristics() {
  do {
    if (AcceptKw("isolation")) {
      if (auto e = ExpectKw("level")) return e;
      if (AcceptKw("repeatable")) {
        if (auto e = ExpectKw("read")) return e;
      } else if (AcceptKw("read")) {
        if (!AcceptKw("committed") && !AcceptKw("uncommitted")) return Error("unknown isolation level");
      } else if (!AcceptKw("serializable")) {
        return Error("unknown isolation level");
      }
    } else if (AcceptKw("read")) {
      if (!AcceptKw("only") && !AcceptKw("write")) return Error("expected READ ONLY or READ WRITE");
    } else {
      return Error("unknown transaction characteristic");
    }
  } while (AcceptPunct(','));
  return {};
}

errors::Result<sql::Statement> Parser::Set() {
  ++pos_;
  // SET [GLOBAL|SESSION] TRANSACTION ...
  size_t save = pos_;
  (void)(AcceptKw("global") || AcceptKw("session") || AcceptKw("local"));
  if (AcceptKw("transaction")) {
    if (auto e = SkipTransactionCharacteristics()) return errors::Fail(e);
    return NoopStmt{};
  }
  pos_ = save;
  if (AcceptKw("names")) {
    auto cs = Peek() && Peek()->kind == Tok::kString ? StringLit() : Ident();
    if (!cs) return errors::Fail(cs.error());
    if (AcceptKw("collate")) {
      auto co = Peek() && Peek()->kind == Tok::kString ? StringLit() : Ident();
      if (!co) return errors::Fail(co.error());
    }
    return NoopStmt{};
  }
  SetStmt s;
  do {
    SetStmt::Item item;
    if (AcceptKw("global")) {
      item.global = true;
    } else if (AcceptKw("session") || AcceptKw("local")) {
    } else if (IsPunct('@') && IsPunct('@', 1)) {
      pos_ += 2;
      if (IsKw("global") && IsPunct('.', 1)) {
        item.global = true;
        pos_ += 2;
      } else if ((IsKw("session") || IsKw("local")) && IsPunct('.', 1)) {
        pos_ += 2;
      }
    } else if (AcceptPunct('@')) {
      item.user_var = true;
    }
    auto name = Ident();
    if (!name) return errors::Fail(name.error());
    item.name = *name;
    if (!AcceptPunct('=')) {
      if (!(AcceptPunct(':') && AcceptPunct('='))) return errors::Fail(Error("expected '='"));
    }
    auto v = ParseSetValue();
    if (!v) return errors::Fail(v.error());
    item.value = *v;
    s.items.push_back(std::move(item));
  } while (AcceptPunct(','));
  return s;
}

errors::Result<Operand> Parser::ParseOperand() {
  Operand o;
  const Token* t = Peek();
  if (!t) return errors::Fail(Error("expected a value"));
  if (t->kind == Tok::kString) {
    o.kind = Operand::kString;
    o.s = t->text;
    ++pos_;
    return o;
  }
  if (AcceptKw("null")) {
    o.kind = Operand::kNull;
    return o;
  }
  if (t->kind == Tok::kIdent && IsPunct('(', 1) && IsPunct(')', 2)) {
    if (EqualsNoCase(t->text, "connection_id")) {
      o.kind = Operand::kConnectionId;
    } else if (EqualsNoCase(t->text, "database") || EqualsNoCase(t->text, "schema")) {
      o.kind = Operand::kDatabase;
    } else {
      return errors::Fail(SqlErrf(1305, "42000", "FUNCTION {} does not exist", t->text));
    }
    pos_ += 3;
    return o;
  }
  auto v = SignedInt();
  if (!v) return errors::Fail(v.error());
  o.i = *v;
  return o;
}

// <column> {= | <> | != | LIKE | NOT LIKE | IN (...)} <operand> [AND ...]
errors::Error Parser::InfoSchemaWhere(SelectStmt& s) {
  do {
    Condition c;
    auto col = Ident();
    if (!col) return col.error();
    if (AcceptPunct('.')) {  // t.col
      col = Ident();
      if (!col) return col.error();
    }
    c.column = Upper(*col);
    if (AcceptPunct('=')) {
      c.op = Condition::kEq;
    } else if (IsPunct('<') && IsPunct('>', 1)) {
      pos_ += 2;
      c.op = Condition::kNe;
    } else if (IsPunct('!') && IsPunct('=', 1)) {
      pos_ += 2;
      c.op = Condition::kNe;
    } else if (AcceptKw("like")) {
      c.op = Condition::kLike;
    } else if (IsKw("not") && IsKw("like", 1)) {
      pos_ += 2;
      c.op = Condition::kNotLike;
    } else if (AcceptKw("in")) {
      c.op = Condition::kIn;
      if (auto e = ExpectPunct('(')) return e;
      do {
        auto v = ParseOperand();
        if (!v) return v.error();
        c.values.push_back(*v);
      } while (AcceptPunct(','));
      if (auto e = ExpectPunct(')')) return e;
      s.where.push_back(std::move(c));
      continue;
    } else {
      return Error("only =, <>, LIKE and IN are supported in WHERE on information_schema");
    }
    auto v = ParseOperand();
    if (!v) return v.error();
    c.values.push_back(*v);
    s.where.push_back(std::move(c));
  } while (AcceptKw("and"));
  return {};
}

errors::Result<sql::Statement> Parser::Kill() {
  ++pos_;
  if (AcceptKw("query")) return errors::Fail(SqlErr(code::kNotSupported, "42000", "KILL QUERY is not supported"));
  AcceptKw("connection");
  auto id = ParseOperand();
  if (!id) return errors::Fail(id.error());
  return KillStmt{*id};
}

errors::Result<sql::Statement> Parser::Show() {
  ++pos_;
  if (AcceptKw("topology")) {
    if (auto e = ExpectKw("from")) return errors::Fail(e);
    auto t = TableName();
    if (!t) return errors::Fail(t.error());
    return ShowTopologyStmt{*t};
  }
  if (AcceptKw("tables")) return ShowTablesStmt{};
  (void)(AcceptKw("global") || AcceptKw("session") || AcceptKw("local"));
  ShowStatusStmt s;
  if (AcceptKw("variables")) {
    s.variables = true;
  } else if (auto e = ExpectKw("status")) {
    return errors::Fail(e);
  }
  if (AcceptKw("like")) {
    auto pat = StringLit();
    if (!pat) return errors::Fail(pat.error());
    s.like = *pat;
  }
  return s;
}

}  // namespace

errors::Result<Parsed> Parse(std::string_view text) {
  auto toks = Lex(text);
  if (!toks) return errors::Fail(toks.error());
  Parsed out;
  std::vector<Token> body;
  bool leading = true;
  for (auto& t : *toks) {
    if (t.kind == Tok::kComment) {
      if (leading) out.leading_comments.push_back(t.text);
      continue;
    }
    leading = false;
    body.push_back(std::move(t));
  }
  if (body.empty()) {
    return errors::Fail(SqlErr(1065, "42000", "Query was empty"));
  }
  Parser p(text, std::move(body));
  auto st = p.ParseStatement();
  if (!st) return errors::Fail(st.error());
  out.stmt = std::move(*st);
  return out;
}

}  // namespace dbsim::sql
