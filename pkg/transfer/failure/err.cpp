#include "pkg/transfer/failure/err.h"

#include <fmt/format.h>

#include "pkg/transfer/core/cluster.h"
#include "pkg/transfer/failure/server_errors.h"

namespace transfer {

std::string TotalNotMatchError::Message() const {
  std::string out = "Inconsistency Detected!\n";
  for (const Account& a : Accounts) {
    fmt::format_to(std::back_inserter(out), "{}: {} (version {})\n", a.ID, a.Balance, a.Version);
  }
  fmt::format_to(std::back_inserter(out), "Read with ts: {}, expect: {}, actual: {}", Ts, Expect, Sum);
  return out;
}

std::string SnapshotTooOldError::Message() const { return fmt::format("snapshot too old: {}", Ts); }

errors::Error NewTotalNotMatchError(TotalNotMatchError e) {
  std::string text = e.Message();
  return errors::NewWithPayload(std::move(text), std::move(e));
}

namespace {
struct Inconsistency {};
}  // namespace

errors::Error NewInconsistency(std::string text) { return errors::NewWithPayload(std::move(text), Inconsistency{}); }

errors::Error NewSsotMismatch(std::string text, SsotMismatch m) {
  return errors::NewWithPayload(std::move(text), std::move(m));
}

errors::Error NewAnomaly(std::string text, Anomaly a) { return errors::NewWithPayload(std::move(text), std::move(a)); }

namespace {

// "0, 2, 4 and 12 more": the first few, so that a table that lost half its rows stays one line.
template <class T, class Name>
std::string FirstFew(const std::vector<T>& items, Name name) {
  constexpr size_t kNamed = 8;
  std::string out;
  for (size_t i = 0; i < items.size() && i < kNamed; i++) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += name(items[i]);
  }
  if (items.size() > kNamed) fmt::format_to(std::back_inserter(out), " and {} more", items.size() - kNamed);
  return out;
}

}  // namespace

errors::Error NewLostRows(std::vector<int64_t> ids, std::string_view where) {
  const std::string named = FirstFew(ids, [](int64_t id) { return fmt::format("{}", id); });
  const std::string accounts = ids.size() == 1 ? "account" : "accounts";
  const bool one = ids.size() == 1;
  std::string sentence = fmt::format("{} {} the bank had {} gone: {} {} no row in {}", ids.size(), accounts,
                                     one ? "is" : "are", named, one ? "has" : "have", where);
  std::string text = fmt::format("[lost rows]Inconsistency Detected: {} {} without a row in {} ({})", ids.size(),
                                 accounts, where, named);
  return NewAnomaly(std::move(text), Anomaly("lost_rows", std::move(ids), std::move(sentence)));
}

errors::Error NewStrangeRows(std::vector<int64_t> ids, int64_t rowCount, std::string_view where) {
  const std::string named = FirstFew(ids, [](int64_t id) { return fmt::format("{}", id); });
  const bool one = ids.size() == 1;
  std::string sentence = fmt::format("{} {} the bank never had {} in {} ({}): ids run from 0 to {}, and no transfer "
                                     "adds a row",
                                     ids.size(), one ? "row" : "rows", one ? "is" : "are", where, named, rowCount - 1);
  std::string text = fmt::format("[strange rows]Inconsistency Detected: {} {} with ids the bank never had in {} ({})",
                                 ids.size(), one ? "row" : "rows", where, named);
  return NewAnomaly(std::move(text), Anomaly("strange_rows", std::move(ids), std::move(sentence)));
}

namespace {

// A number with a fraction or an exponent, as a DECIMAL, FLOAT or DOUBLE column gives it ("1000.000"
// once the column is DECIMAL(12,3)). An INT column never sends one.
bool FractionalNumber(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) i++;
  const auto digits = [&] {
    const size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++;
    return i - from;
  };
  size_t mantissa = digits();
  bool point = false;
  if (i < t.size() && t[i] == '.') {
    point = true;
    i++;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  bool exponent = false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    exponent = true;
    i++;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) i++;
    if (digits() == 0) return false;
  }
  return i == t.size() && (point || exponent);
}

}  // namespace

errors::Error NewImpossibleValues(std::vector<ImpossibleValue> values, std::string_view where) {
  // The column was changed under the run (ALTER TABLE ... DECIMAL): no value was lost, the table is
  // no longer the bank's layout, as with a dropped column.
  for (const ImpossibleValue& v : values) {
    if (v.value && FractionalNumber(*v.value)) {
      return errors::Errorf("the {} column no longer holds whole numbers in {}: account {} holds '{}', which an "
                            "INT column never gives; its definition was changed under the run (run prepare again)",
                            v.column, where, v.id, *v.value);
    }
  }
  const auto name = [](const ImpossibleValue& v) {
    return fmt::format("account {} holds {} as its {}", v.id, v.value ? fmt::format("'{}'", *v.value) : "NULL",
                       v.column);
  };
  std::vector<int64_t> ids;
  for (const ImpossibleValue& v : values) ids.push_back(v.id);
  std::string sentence =
      fmt::format("{} in {}, which no transfer leaves: the server lost or corrupted it", FirstFew(values, name), where);
  std::string text = fmt::format("[impossible value]Inconsistency Detected: {} in {}", name(values.front()), where);
  return NewAnomaly(std::move(text), Anomaly("impossible_value", std::move(ids), std::move(sentence)));
}

namespace {

std::string Seconds(std::chrono::nanoseconds d) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

}  // namespace

errors::Error NewLostCommits(LostCommits c) {
  const LostCommit& f = c.found.front();
  const std::string reader = c.byTransfer ? "a transfer committed after its locking read found"
                             : f.readNode.empty() ? "a read of the latest state found"
                                                  : fmt::format("a read of the latest state on {} found",
                                                                NodeWords(f.readNode));
  std::string text = fmt::format(
      "[lost commit]Inconsistency Detected: {} account {} at version {} (balance {}), after an acknowledged commit "
      "had left version {} (balance {}) {} into the run",
      reader, f.account, f.readVersion, f.readBalance, f.acked.version, f.acked.balance, Seconds(f.acked.at));
  if (f.ackedNodeVersion) {
    fmt::format_to(std::back_inserter(text), "; {}, which acknowledged it, holds version {}",
                   NodeWords(f.ackedNode), *f.ackedNodeVersion);
  }
  if (c.found.size() > 1) fmt::format_to(std::back_inserter(text), ", and {} accounts more", c.found.size() - 1);
  return errors::NewWithPayload(std::move(text), std::move(c));
}

std::string LostUpdateSentence(const LostUpdate& u) {
  const std::string second = u.second.empty() ? "a transfer" : "transfer " + u.second;
  const std::string first = u.firstAtStart    ? "the state start-up read"
                            : u.first.empty() ? "an earlier acknowledged transfer"
                                              : "transfer " + u.first;
  if (u.firstVersion == u.version && !u.firstAtStart) {
    const std::string both = !u.first.empty() && !u.second.empty()
                                 ? fmt::format("transfers {} and {}", u.first, u.second)
                                 : fmt::format("{} and {}", first, second);
    return fmt::format("{} both read account {} at version {} and both committed version {}; the second overwrote "
                       "the first",
                       both, u.account, u.readVersion, u.version);
  }
  return fmt::format("{} read account {} at version {} and committed version {} over version {} that {} had left; "
                     "the second overwrote the first",
                     second, u.account, u.readVersion, u.version, u.firstVersion, first);
}

errors::Error NewLostUpdates(LostUpdates u) {
  std::string text = "[lost update]Inconsistency Detected: " + LostUpdateSentence(u.found.front());
  if (u.found.size() > 1) fmt::format_to(std::back_inserter(text), ", and {} accounts more", u.found.size() - 1);
  return errors::NewWithPayload(std::move(text), std::move(u));
}

namespace {

// A stale read often comes within the millisecond of the acknowledgement: shown to the microsecond.
std::string Interval(std::chrono::nanoseconds d) {
  if (d >= std::chrono::milliseconds(10)) return Seconds(d);
  return fmt::format("{:.6f}s", std::chrono::duration<double>(d).count());
}

}  // namespace

std::string StaleReadSentence(const StaleRead& r) {
  const std::chrono::nanoseconds after = r.readStart - r.acked.at;
  std::string text;
  if (r.readNode.empty() && r.ackedNode.empty()) {
    text = fmt::format("the server served account {} at version {} {} after it acknowledged version {}", r.account,
                       r.readVersion, Interval(after), r.acked.version);
  } else {
    text = fmt::format("{} served account {} at version {} {} after {} acknowledged version {}",
                       NodeWords(r.readNode), r.account, r.readVersion, Interval(after), NodeWords(r.ackedNode),
                       r.acked.version);
  }
  return text;
}

errors::Error NewStaleReads(StaleReads s) {
  std::string text = "[stale read]Inconsistency Detected: " + StaleReadSentence(s.found.front());
  if (s.found.size() > 1) fmt::format_to(std::back_inserter(text), ", and {} accounts more", s.found.size() - 1);
  return errors::NewWithPayload(std::move(text), std::move(s));
}

errors::Error NewMissingTransfers(MissingTransfers m) {
  std::string text = fmt::format(
      "[lost commit]Inconsistency Detected: the tables hold the work of {} transfers since start-up; {} were "
      "acknowledged and {} {} in doubt: at least {} acknowledged transfers are missing",
      m.held, m.acknowledged, m.inDoubt, m.inDoubt == 1 ? "was" : "were",
      static_cast<int64_t>(m.acknowledged) - m.held);
  return errors::NewWithPayload(std::move(text), m);
}

bool IsInconsistency(const errors::Error& err) {
  return errors::As<Inconsistency>(err) != nullptr || errors::As<TotalNotMatchError>(err) != nullptr ||
         errors::As<SsotMismatch>(err) != nullptr || errors::As<Anomaly>(err) != nullptr ||
         errors::As<LostCommits>(err) != nullptr || errors::As<LostUpdates>(err) != nullptr ||
         errors::As<StaleReads>(err) != nullptr || errors::As<MissingTransfers>(err) != nullptr;
}

errors::Error NewSnapshotTooOldError(int64_t ts) {
  SnapshotTooOldError e{ts};
  std::string text = e.Message();
  return errors::NewWithPayload(std::move(text), e);
}

}  // namespace transfer
