#include "tools/dbsim/faults.h"

#include <charconv>

namespace dbsim {
namespace {

constexpr FaultInfo kFaults[] = {
    {Fault::kLostWrite, "lost-write", "a committed write to one account is dropped",
     "commit: one row of the write set is not installed"},
    {Fault::kTornSnapshot, "torn-snapshot", "snapshot reads do not wait for prepared writes",
     "consistent read: prepared rows are read past instead of waited on"},
    {Fault::kIgnoreCommitTs, "ignore-commit-ts",
     "commits at the server's clock instead of the given one",
     "XA COMMIT: innodb_commit_seq is ignored"},
    {Fault::kIgnoreSnapshotTs, "ignore-snapshot-ts", "snapshot reads see the newest state",
     "consistent read: innodb_snapshot_seq is ignored"},
    {Fault::kMinCommitTooLow, "min-commit-too-low",
     "XA PREPARE answers a timestamp below a snapshot already served",
     "XA PREPARE: served snapshots are left out of the minimum commit timestamp"},
    {Fault::kStaleReplica, "stale-replica", "\"SET read_lsn\" returns without waiting",
     "replica: SET read_lsn"},
    {Fault::kStaleRoutedRead, "stale-routed-read", "the routed replica read does not catch up",
     "primary: SELECT with the replica routing hint"},
    {Fault::kReplicaSkip, "replica-skip", "the replica skips a log entry",
     "replica applier: a prepare or commit entry is dropped"},
    {Fault::kCdcLoss, "cdc-loss", "the downstream drops one write of a transaction",
     "downstream applier: one row of a committed transaction is dropped"},
    {Fault::kPartitionLeak, "partition-leak",
     "a partition hint also returns rows of another partition",
     "read under SET PARTITION_HINT: the next partition's rows are added"},
    {Fault::kFlashbackTorn, "flashback-torn", "a flashback read sees half of a transaction",
     "flashback read: one row is read one version too old"},
    {Fault::kNoSnapshotTooOld, "no-snapshot-too-old",
     "reads below the purge horizon succeed on whatever history is left",
     "consistent read and flashback: the purge horizon is not enforced"},
    {Fault::kForgetCommits, "forget-commits",
     "a crash (SIGUSR1) loses the last acknowledged transactions whole, as delayed flushing does",
     "primary crash and restart: commits and prepares of the last --forget-ms are undone"},
};

}  // namespace

std::span<const FaultInfo> AllFaults() { return kFaults; }

errors::Result<Faults> Faults::Make(std::string_view names, std::string_view rate, uint64_t seed) {
  Faults f;
  size_t start = 0;
  while (start <= names.size() && !names.empty()) {
    size_t end = names.find(',', start);
    if (end == std::string_view::npos) end = names.size();
    std::string_view name = names.substr(start, end - start);
    if (!name.empty()) {
      bool found = false;
      for (const auto& info : kFaults) {
        if (info.name == name) {
          f.enabled_ |= 1u << static_cast<int>(info.fault);
          found = true;
        }
      }
      if (!found) return errors::Fail(errors::Errorf("unknown fault '{}'", name));
    }
    start = end + 1;
  }
  if (!rate.empty()) {
    if (rate.substr(0, 2) != "1/") return errors::Fail(errors::New("--fault-rate must look like 1/N"));
    auto digits = rate.substr(2);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || p != digits.data() + digits.size() || n == 0) {
      return errors::Fail(errors::New("--fault-rate must look like 1/N with N >= 1"));
    }
    f.rate_n_ = n;
  }
  f.seed_ = seed;
  f.rng_.seed(seed);
  return f;
}

Faults::Faults(const Faults& o) : enabled_(o.enabled_), rate_n_(o.rate_n_), seed_(o.seed_), rng_(o.seed_) {}

Faults& Faults::operator=(const Faults& o) {
  std::scoped_lock lock(mu_);
  enabled_ = o.enabled_;
  rate_n_ = o.rate_n_;
  seed_ = o.seed_;
  rng_.seed(o.seed_);
  return *this;
}

bool Faults::Enabled(Fault f) const { return enabled_ & (1u << static_cast<int>(f)); }

bool Faults::Strike(Fault f) {
  if (!Enabled(f)) return false;
  std::scoped_lock lock(mu_);
  return rate_n_ == 1 || rng_() % rate_n_ == 0;
}

uint64_t Faults::Pick(uint64_t n) {
  if (n == 0) return 0;
  std::scoped_lock lock(mu_);
  return rng_() % n;
}

std::string Faults::EnabledNames() const {
  std::string out;
  for (const auto& info : kFaults) {
    if (!Enabled(info.fault)) continue;
    if (!out.empty()) out += ',';
    out += info.name;
  }
  return out;
}

}  // namespace dbsim
