#include "pkg/transfer/core/err.h"

#include <fmt/format.h>

#include "pkg/transfer/core/server_errors.h"

namespace transfer {

std::string TotalNotMatchError::Message() const {
  std::string out = "Inconsistency Detected!\n";
  for (const Account& a : Accounts) fmt::format_to(std::back_inserter(out), "{}: {}\n", a.ID, a.Balance);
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

bool IsInconsistency(const errors::Error& err) {
  return errors::As<Inconsistency>(err) != nullptr || errors::As<TotalNotMatchError>(err) != nullptr ||
         errors::As<SsotMismatch>(err) != nullptr || errors::As<Anomaly>(err) != nullptr;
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
