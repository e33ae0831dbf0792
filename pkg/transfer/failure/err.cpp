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

errors::Error NewImpossibleValues(std::vector<ImpossibleValue> values, std::string_view where) {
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

errors::Error ConvertSnapshotAge(const errors::Error& err, int64_t ts) {
  return SnapshotRefusedAsTooOld(err) ? NewSnapshotTooOldError(ts) : err;
}

}  // namespace transfer
