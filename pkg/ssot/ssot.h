// The driver's own record of what every account must hold at any timestamp: transfers report each
// committed move under its commit timestamp, balance checks ask what an account held at their
// snapshot, and a background task trims history that no reader can still ask for.
//
// Thread safety: every operation of Source may be called from any thread at any time. Each account
// has its own reader-writer lock (without history, accounts share them by stripes, and trimming,
// which then drops nothing, takes none); operations that take several take them in increasing id
// (stripe) order.
// A PinnedTs may be released on a thread other than the one that took it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pkg/errors/errors.h"

namespace ssot {

struct Record {
  int64_t Balance;
  int64_t Version;

  friend bool operator==(const Record&, const Record&) = default;
};

// One entry of an account's history: what it held from `ts` on, the other account of the transfer
// that made it so (-1 for the first entry the source was built with) and that transfer's tag.
struct Entry {
  int64_t ts = 0;
  Record record{};
  int64_t counterpart = -1;
  uint64_t tag = 0;
};

// Entries of one account around a timestamp, oldest first.
struct History {
  std::vector<Entry> entries;
  bool newestIncluded = false;  // the last entry is the account's newest
  bool oldestIncluded = false;  // the first entry is the oldest one kept
};

struct Options {
  // False when nothing will ever ask about the past: only the newest entry of each account is
  // kept, so memory stays flat without a trimming task (about 40 bytes an account). Queries at or
  // after that entry still work; older ones are "ts too old".
  bool keepHistory = true;
};

namespace detail {
class PinRegistry;
}

// Holds GC back: while it lives, no trimming goes past its timestamp. Move-only; releases on
// destruction. An empty (default or moved-from) handle holds nothing.
class PinnedTs {
 public:
  PinnedTs() = default;
  PinnedTs(PinnedTs&& other) noexcept;
  PinnedTs& operator=(PinnedTs&& other) noexcept;
  PinnedTs(const PinnedTs&) = delete;
  PinnedTs& operator=(const PinnedTs&) = delete;
  ~PinnedTs();

  void Release();
  int64_t Ts() const { return ts_; }

 private:
  friend class detail::PinRegistry;
  PinnedTs(std::shared_ptr<detail::PinRegistry> registry, int64_t ts);

  std::shared_ptr<detail::PinRegistry> registry_;
  int64_t ts_ = 0;
};

class Source {
 public:
  virtual ~Source() = default;

  // Drops history that no query at or after safeTs needs, keeping the newest entry at or before
  // it; afterwards queries below it are "ts too old". A live pin below safeTs lowers the trimming
  // point to the oldest pin. Callers pass non-decreasing timestamps.
  virtual errors::Error GC(int64_t safeTs) = 0;

  // What account `id` held at `ts`.
  virtual errors::Result<Record> Query(int64_t id, int64_t ts) = 0;

  // Records that at commitTs `amount` moved from src to dst (each version raised by one). Commit
  // timestamps must rise strictly per account; a transfer that breaks this is refused whole.
  // `tag` names the transfer for whoever explains a failed check later; the source only keeps it.
  virtual errors::Error Transfer(int64_t src, int64_t dst, int64_t amount, int64_t commitTs, uint64_t tag = 0) = 0;

  // Up to `before` entries of account `id` at or before ts (the one valid at ts the last of them)
  // and up to `after` entries after it.
  virtual errors::Result<History> Around(int64_t id, int64_t ts, size_t before, size_t after) = 0;

  // The history entries held for all accounts together.
  virtual uint64_t Entries() const = 0;

  // Keeps history at ts answerable for as long as the handle lives: for readers that hold one
  // snapshot across trimmings. "ts too old" when trimming has already passed ts.
  virtual errors::Result<PinnedTs> Pin(int64_t ts) = 0;
};

// The error of a query or pin below what trimming kept; test for it with errors::Is.
const errors::Error& TsTooOld();

// A source over records[i] for account id i, each valid from timestamp 0.
std::shared_ptr<Source> NewMemSsot(std::vector<Record> records, Options options = {});

}  // namespace ssot
