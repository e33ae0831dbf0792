#include "pkg/transfer/validate.h"

#include "pkg/transfer/config.h"

namespace transfer {

errors::Error ValidateLayout(const Config& conf) {
  if (conf.partitions < 0) {
    return errors::Errorf("invalid configuration: partitions must not be negative (got {})", conf.partitions);
  }
  return {};
}

errors::Error ValidateForRun(const Config& conf) {
  if (errors::Error err = ValidateLayout(conf)) return err;

  const std::pair<std::string_view, bool> transfers[] = {
      {"transfer_basic", conf.transfer_basic.enabled},       {"transfer_one_phase", conf.transfer_one_phase.enabled},
      {"transfer_two_xa", conf.transfer_two_xa.enabled},     {"transfer_simple", conf.transfer_simple.enabled},
      {"transfer_large", conf.transfer_large.enabled},
  };
  for (const auto& [name, enabled] : transfers) {
    if (enabled && conf.row_count < 2) {
      return errors::Errorf("invalid configuration: row_count must be at least 2 when {} is enabled (got {})", name,
                            conf.row_count);
    }
  }
  if (conf.check_version.enabled && conf.row_count < 1) {
    return errors::Errorf("invalid configuration: row_count must be positive when check_version is enabled (got {})",
                          conf.row_count);
  }
  const struct {
    std::string_view section;
    bool enabled;
    int64_t min, max;
  } flashbacks[] = {
      {"flashback_query", conf.flashback_query.enabled, conf.flashback_query.min_seconds,
       conf.flashback_query.max_seconds},
      {"replica_flashback_query", conf.replica_flashback_query.enabled, conf.replica_flashback_query.min_seconds,
       conf.replica_flashback_query.max_seconds},
  };
  for (const auto& f : flashbacks) {
    if (f.enabled && f.max <= f.min) {
      return errors::Errorf(
          "invalid configuration: {0}.max_seconds must be greater than {0}.min_seconds (got max_seconds {1}, "
          "min_seconds {2})",
          f.section, f.max, f.min);
    }
  }
  // A plain MySQL server commits the two branches of a two-branch transfer as two transactions, one
  // after the other; without commit timestamps any read in between sees half a transfer, and every
  // check that reads the accounts would report an inconsistency the server never had.
  const bool readsAllAccounts = conf.check_balance.enabled || conf.read_snapshot.enabled ||
                                conf.read_too_old_snapshot.enabled || conf.read_long.enabled ||
                                conf.replica_read.enabled || conf.check_cdc.enabled;
  if (conf.for_mysql && !conf.enable_cts && conf.transfer_two_xa.enabled && readsAllAccounts) {
    return errors::New(
        "invalid configuration: transfer_two_xa cannot run beside a balance check with for_mysql: a plain MySQL "
        "server commits the two branches one after the other, so a check would see half a transfer");
  }
  // Plain transfers never report to the source of truth: with it switched on, every check that
  // compares a snapshot read with it would see moves it never recorded.
  const bool comparesWithSsot = conf.enable_ssot && conf.enable_cts &&
                                (conf.check_balance.enabled || conf.read_snapshot.enabled || conf.read_long.enabled);
  if (comparesWithSsot && conf.transfer_simple.enabled) {
    return errors::New(
        "invalid configuration: transfer_simple cannot run beside enable_ssot: its transfers are not recorded in the "
        "source of truth, so every check at a snapshot would find balances it does not know");
  }
  return {};
}

}  // namespace transfer
