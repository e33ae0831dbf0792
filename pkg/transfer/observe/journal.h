// The driver's own recent committed transfers, and those whose commit's outcome is unknown, with the
// balance and version each left (or would have left) on both accounts, read under the transfer's
// row locks: on a server whose history the driver does not record, the evidence that explains a
// wrong total. Bounded: the oldest entries make room.
// Thread-safe: every transfer worker adds, a failed run reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace transfer {

class Journal {
 public:
  struct Entry {
    uint64_t tag = 0;  // names the transfer (round_tag.h)
    int64_t src = 0, dst = 0, amount = 0;
    int64_t srcBalance = 0, srcVersion = 0;  // after the transfer
    int64_t dstBalance = 0, dstVersion = 0;
    // The commit's answer was lost (or was an error that leaves its outcome unknown): the balances
    // and versions are what it left if it applied.
    bool inDoubt = false;
    // It read its rows in its snapshot, without locking them, and wrote the values it computed: the
    // kind of transfer whose two commits of one version are a lost update.
    bool snapshotRead = false;
    int node = 0;                    // the node that answered its commit
    std::chrono::nanoseconds at{0};  // when the answer came, since the run began
  };

  // 64 K entries: minutes of a busy run at 5 MB.
  static constexpr size_t kDefaultCapacity = size_t{1} << 16;
  explicit Journal(size_t capacity = kDefaultCapacity);

  void Add(const Entry& e);
  // Oldest first.
  std::vector<Entry> Entries() const;
  // Whether it still holds every entry ever added: no older one made room.
  bool Whole() const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> ring_;
  size_t next_ = 0;
  bool wrapped_ = false;
};

}  // namespace transfer
