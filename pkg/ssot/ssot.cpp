#include "pkg/ssot/ssot.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

namespace ssot {

const errors::Error& TsTooOld() {
  static const errors::Error err = errors::New("ts too old");
  return err;
}

namespace detail {

// The timestamps that running readers hold. Pins are rare and short to take, so one mutex is
// enough; the same mutex orders a new pin against GC publishing its trimming point.
class PinRegistry {
 public:
  static errors::Result<PinnedTs> Take(const std::shared_ptr<PinRegistry>& self, int64_t ts) {
    std::lock_guard lock(self->mu_);
    if (ts < self->floor_) return errors::Fail(TsTooOld());
    self->pins_.insert(ts);
    return PinnedTs(self, ts);
  }

  void Drop(int64_t ts) {
    std::lock_guard lock(mu_);
    if (auto it = pins_.find(ts); it != pins_.end()) pins_.erase(it);
  }

  // The point GC may trim to; from now on no pin below it is granted.
  int64_t Publish(int64_t safeTs) {
    std::lock_guard lock(mu_);
    floor_ = pins_.empty() ? safeTs : std::min(safeTs, *pins_.begin());
    return floor_;
  }

 private:
  std::mutex mu_;
  std::multiset<int64_t> pins_;
  int64_t floor_ = 0;
};

}  // namespace detail

PinnedTs::PinnedTs(std::shared_ptr<detail::PinRegistry> registry, int64_t ts)
    : registry_(std::move(registry)), ts_(ts) {}

PinnedTs::PinnedTs(PinnedTs&& other) noexcept
    : registry_(std::move(other.registry_)), ts_(other.ts_) {}

PinnedTs& PinnedTs::operator=(PinnedTs&& other) noexcept {
  if (this != &other) {
    Release();
    registry_ = std::move(other.registry_);
    ts_ = other.ts_;
  }
  return *this;
}

PinnedTs::~PinnedTs() { Release(); }

void PinnedTs::Release() {
  if (registry_) registry_->Drop(ts_);
  registry_.reset();
}

namespace {

// The history is the bulk of the driver's memory: five words per entry, two of them only to name the
// transfer when a check fails.
struct recordWithTs {
  int64_t ts;
  Record record;
  uint64_t tag = 0;
  int32_t counterpart = -1;  // ids fit: the tables hold them in an INT column
};
static_assert(sizeof(recordWithTs) == 5 * sizeof(int64_t));

// The entry that `change` at commitTs makes of an account whose newest entry is `last`.
errors::Result<recordWithTs> Moved(const recordWithTs& last, int64_t id, int64_t change, int64_t commitTs) {
  if (last.ts >= commitTs) {
    return errors::Fail(errors::Errorf("unexpected commitTs {} > {}", commitTs, last.ts));
  }
  recordWithTs next{commitTs, {}, 0, -1};
  if (__builtin_add_overflow(last.record.Balance, change, &next.record.Balance) ||
      __builtin_add_overflow(last.record.Version, 1, &next.record.Version)) {
    return errors::Fail(errors::Errorf("balance or version of account {} overflows", id));
  }
  return next;
}

// Ids 0 .. n - 1 are the accounts of a source seeded with n.
errors::Error IdInRange(int64_t id, int64_t n) {
  if (id < 0 || id >= n) return errors::Errorf("account {} out of range [0, {})", id, n);
  return {};
}

// A transfer's two accounts in their lock order, lower id first, and what the lower one gains.
struct Move {
  int64_t low, high, lowChange;
};

errors::Result<Move> PlanMove(int64_t src, int64_t dst, int64_t amount, int64_t n) {
  if (errors::Error err = IdInRange(src, n)) return errors::Fail(err);
  if (errors::Error err = IdInRange(dst, n)) return errors::Fail(err);
  if (src == dst) return errors::Fail(errors::Errorf("transfer from account {} to itself", src));
  if (amount == INT64_MIN) return errors::Fail(errors::Errorf("transfer amount {} out of range", amount));
  const int64_t low = std::min(src, dst);
  return Move{low, std::max(src, dst), low == src ? -amount : amount};
}

// Both accounts' next entries, each checked before either is written: a refused transfer must not
// leave half a move behind for a concurrent check to trip over.
errors::Result<std::pair<recordWithTs, recordWithTs>> MovedPair(const recordWithTs& lowLast,
                                                                 const recordWithTs& highLast, const Move& m,
                                                                 int64_t commitTs, uint64_t tag) {
  errors::Result<recordWithTs> lowNext = Moved(lowLast, m.low, m.lowChange, commitTs);
  if (!lowNext) return errors::Fail(lowNext.error());
  errors::Result<recordWithTs> highNext = Moved(highLast, m.high, -m.lowChange, commitTs);
  if (!highNext) return errors::Fail(highNext.error());
  lowNext->tag = highNext->tag = tag;
  lowNext->counterpart = static_cast<int32_t>(m.high);
  highNext->counterpart = static_cast<int32_t>(m.low);
  return std::pair{*lowNext, *highNext};
}

struct account {
  std::shared_mutex lock;
  // Strictly increasing ts, never empty.
  std::vector<recordWithTs> records;
};

// Every account's write lock, taken and released in increasing id order.
class AllAccountsLocked {
 public:
  AllAccountsLocked(account* accounts, size_t n) : held_{accounts, 0} {
    for (; held_.n < n; ++held_.n) accounts[held_.n].lock.lock();
  }

 private:
  // A member, so that locks already taken are released even if taking the next one throws.
  struct Held {
    account* accounts;
    size_t n;
    ~Held() {
      for (size_t i = 0; i < n; ++i) accounts[i].lock.unlock();
    }
  } held_;
};

class memSource final : public Source {
 public:
  memSource(std::vector<Record> records, Options options)
      : n_(static_cast<int64_t>(records.size())),
        accounts_(std::make_unique<account[]>(records.size())),
        keepHistory_(options.keepHistory) {
    for (size_t i = 0; i < records.size(); ++i) accounts_[i].records.push_back({0, records[i]});
    entries_.store(records.size());
  }

  errors::Error GC(int64_t safeTs) override {
    AllAccountsLocked locked(accounts_.get(), static_cast<size_t>(n_));
    const int64_t effective = pins_->Publish(safeTs);
    for (int64_t i = 0; i < n_; ++i) {
      std::vector<recordWithTs>& r = accounts_[i].records;
      const auto firstAfter = std::upper_bound(r.begin(), r.end(), effective, TsBefore);
      const auto keepFrom = firstAfter == r.begin() ? r.begin() : std::prev(firstAfter);
      if (keepFrom == r.begin()) continue;
      entries_.fetch_sub(static_cast<uint64_t>(keepFrom - r.begin()), std::memory_order_relaxed);
      // A fresh, exactly sized array hands the trimmed memory back.
      std::vector<recordWithTs>(keepFrom, r.end()).swap(r);
    }
    lastGC_.store(effective);
    return {};
  }

  errors::Result<Record> Query(int64_t id, int64_t ts) override {
    if (errors::Error err = CheckId(id)) return errors::Fail(err);
    account& a = accounts_[id];
    std::shared_lock lock(a.lock);
    if (ts < lastGC_.load()) return errors::Fail(TsTooOld());
    const std::vector<recordWithTs>& r = a.records;
    // Readers mostly ask about recent timestamps: probe back from the newest end in doubling
    // steps, so the cost grows with the distance from the end, not with the length.
    const size_t n = r.size();
    size_t step = 1;
    while (step <= n && r[n - step].ts > ts) step *= 2;
    const size_t lo = step <= n ? n - step : 0;
    const size_t hi = n - step / 2;
    const auto firstAfter = std::upper_bound(r.begin() + lo, r.begin() + hi, ts, TsBefore);
    if (firstAfter == r.begin()) return errors::Fail(TsTooOld());
    return std::prev(firstAfter)->record;
  }

  errors::Error Transfer(int64_t src, int64_t dst, int64_t amount, int64_t commitTs, uint64_t tag) override {
    auto m = PlanMove(src, dst, amount, n_);
    if (!m) return m.error();
    account& lowAcc = accounts_[m->low];
    account& highAcc = accounts_[m->high];
    std::unique_lock lowLock(lowAcc.lock);
    std::unique_lock highLock(highAcc.lock);
    auto next = MovedPair(lowAcc.records.back(), highAcc.records.back(), *m, commitTs, tag);
    if (!next) return next.error();
    Append(lowAcc, next->first);
    Append(highAcc, next->second);
    return {};
  }

  errors::Result<History> Around(int64_t id, int64_t ts, size_t before, size_t after) override {
    if (errors::Error err = CheckId(id)) return errors::Fail(err);
    account& a = accounts_[id];
    std::shared_lock lock(a.lock);
    const std::vector<recordWithTs>& r = a.records;
    const auto firstAfter = std::upper_bound(r.begin(), r.end(), ts, TsBefore);
    // Counts held to what there is before they become offsets: SIZE_MAX means "all of it".
    const auto from =
        firstAfter - static_cast<ptrdiff_t>(std::min(before, static_cast<size_t>(firstAfter - r.begin())));
    const auto to = firstAfter + static_cast<ptrdiff_t>(std::min(after, static_cast<size_t>(r.end() - firstAfter)));
    History h;
    for (auto it = from; it != to; ++it) h.entries.push_back({it->ts, it->record, it->counterpart, it->tag});
    h.newestIncluded = to == r.end();
    h.oldestIncluded = from == r.begin();
    return h;
  }

  uint64_t Entries() const override { return entries_.load(std::memory_order_relaxed); }

  errors::Result<PinnedTs> Pin(int64_t ts) override { return detail::PinRegistry::Take(pins_, ts); }

 private:
  static bool TsBefore(int64_t ts, const recordWithTs& e) { return ts < e.ts; }

  errors::Error CheckId(int64_t id) const { return IdInRange(id, n_); }

  void Append(account& a, const recordWithTs& e) {
    if (keepHistory_) {
      a.records.push_back(e);
      entries_.fetch_add(1, std::memory_order_relaxed);
    } else {
      a.records.back() = e;
    }
  }

  const int64_t n_;
  const std::unique_ptr<account[]> accounts_;
  const bool keepHistory_;
  // Written only by GC while it holds every account lock; read by Query under one of them.
  std::atomic<int64_t> lastGC_{0};
  std::atomic<uint64_t> entries_{0};
  const std::shared_ptr<detail::PinRegistry> pins_ = std::make_shared<detail::PinRegistry>();
};

// The source without history: the newest entry of each account in one flat array, and a lock per
// stripe of accounts instead of one each, about 40 bytes an account instead of 130 (a lock, a
// vector and its entry on the heap). A transfer takes its two stripes in increasing order, which
// keeps transfers free of deadlocks as increasing ids do; nothing takes more than two.
class newestSource final : public Source {
 public:
  explicit newestSource(std::vector<Record> records)
      : n_(static_cast<int64_t>(records.size())), newest_(std::make_unique<recordWithTs[]>(records.size())) {
    for (size_t i = 0; i < records.size(); ++i) newest_[i] = {0, records[i]};
  }

  errors::Error GC(int64_t safeTs) override {
    // The one entry of an account is its newest, kept whatever safeTs: nothing is dropped, so no
    // lock is needed to keep a query from losing what it found; only the point below which
    // queries are refused moves.
    lastGC_.store(pins_->Publish(safeTs));
    return {};
  }

  errors::Result<Record> Query(int64_t id, int64_t ts) override {
    if (errors::Error err = CheckId(id)) return errors::Fail(err);
    std::shared_lock lock(StripeOf(id));
    if (ts < lastGC_.load() || ts < newest_[id].ts) return errors::Fail(TsTooOld());
    return newest_[id].record;
  }

  errors::Error Transfer(int64_t src, int64_t dst, int64_t amount, int64_t commitTs, uint64_t tag) override {
    auto m = PlanMove(src, dst, amount, n_);
    if (!m) return m.error();
    std::shared_mutex* first = &StripeOf(m->low);
    std::shared_mutex* second = &StripeOf(m->high);
    if (second < first) std::swap(first, second);
    std::unique_lock firstLock(*first);
    std::unique_lock<std::shared_mutex> secondLock;
    if (second != first) secondLock = std::unique_lock(*second);
    auto next = MovedPair(newest_[m->low], newest_[m->high], *m, commitTs, tag);
    if (!next) return next.error();
    newest_[m->low] = next->first;
    newest_[m->high] = next->second;
    return {};
  }

  errors::Result<History> Around(int64_t id, int64_t ts, size_t before, size_t after) override {
    if (errors::Error err = CheckId(id)) return errors::Fail(err);
    std::shared_lock lock(StripeOf(id));
    const recordWithTs& e = newest_[id];
    History h;
    const bool atOrBefore = e.ts <= ts;
    if (atOrBefore ? before > 0 : after > 0) h.entries.push_back({e.ts, e.record, e.counterpart, e.tag});
    h.newestIncluded = atOrBefore || !h.entries.empty();
    h.oldestIncluded = !atOrBefore || !h.entries.empty();
    return h;
  }

  uint64_t Entries() const override { return static_cast<uint64_t>(n_); }

  errors::Result<PinnedTs> Pin(int64_t ts) override { return detail::PinRegistry::Take(pins_, ts); }

 private:
  static constexpr size_t kStripes = 1024;

  std::shared_mutex& StripeOf(int64_t id) { return stripes_[static_cast<size_t>(id) % kStripes]; }

  errors::Error CheckId(int64_t id) const { return IdInRange(id, n_); }

  const int64_t n_;
  const std::unique_ptr<recordWithTs[]> newest_;
  std::array<std::shared_mutex, kStripes> stripes_;
  std::atomic<int64_t> lastGC_{0};
  const std::shared_ptr<detail::PinRegistry> pins_ = std::make_shared<detail::PinRegistry>();
};

}  // namespace

std::shared_ptr<Source> NewMemSsot(std::vector<Record> records, Options options) {
  if (!options.keepHistory) return std::make_shared<newestSource>(std::move(records));
  return std::make_shared<memSource>(std::move(records), options);
}

}  // namespace ssot
