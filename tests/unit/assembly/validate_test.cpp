/*
 * Runs a table of configurations through ValidateForRun and checks that each is either accepted or
 * refused with a message naming the expected key. Each row starts from the same baseline and
 * changes only the settings it is about, so a refusal can be put down to those settings.
 * ValidateLayout is checked on its own at the end.
 */
#include "pkg/transfer/validate.h"

#include <gtest/gtest.h>

#include "pkg/transfer/config.h"

namespace transfer {
namespace {

TEST(Validate, RefusesWhatThePluginsCannotRunWith) {
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    const char* key;  // nullptr: accepted
  };
  // Several rows come in pairs that differ by what makes the setting matter: one account is
  // refused with a transfer but accepted with only a balance check, and a zero flashback span
  // passes while its section is disabled. A span of 5 to 5 is refused, so the maximum must exceed
  // the minimum.
  const Case cases[] = {
      {"defaults", [](Config&) {}, nullptr},
      {"one account and a transfer", [](Config& c) { c.row_count = 1; c.transfer_simple.enabled = true; }, "row_count"},
      {"negative count and a transfer", [](Config& c) { c.row_count = -5; c.transfer_large.enabled = true; }, "row_count"},
      {"one account, no transfer", [](Config& c) { c.row_count = 1; c.check_balance.enabled = true; }, nullptr},
      {"negative count and check_version", [](Config& c) { c.row_count = -1; c.check_version.enabled = true; }, "row_count"},
      {"empty flashback span", [](Config& c) { c.flashback_query.enabled = true; c.flashback_query.min_seconds = 5;
                                               c.flashback_query.max_seconds = 5; }, "flashback_query.max_seconds"},
      {"reversed replica span", [](Config& c) { c.replica_flashback_query.enabled = true;
                                                c.replica_flashback_query.max_seconds = -1; },
       "replica_flashback_query.max_seconds"},
      {"span of a disabled section", [](Config& c) { c.flashback_query.max_seconds = 0; }, nullptr},
      {"negative partitions", [](Config& c) { c.partitions = -2; }, "partitions"},
      {"two branches beside a check on MySQL", [](Config& c) { c.for_mysql = true; c.transfer_two_xa.enabled = true;
                                                               c.check_balance.enabled = true; }, "transfer_two_xa"},
      {"two branches with timestamps", [](Config& c) { c.for_mysql = true; c.enable_cts = true;
                                                       c.transfer_two_xa.enabled = true; c.check_balance.enabled = true; },
       nullptr},
      {"plain transfers beside the source of truth", [](Config& c) { c.enable_ssot = true; c.enable_cts = true;
                                                                     c.transfer_simple.enabled = true;
                                                                     c.read_long.enabled = true; }, "transfer_simple"},
      {"plain transfers, source of truth unread", [](Config& c) { c.enable_ssot = true; c.transfer_simple.enabled = true;
                                                                  c.check_balance.enabled = true; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config conf;
    // The baseline goes in before the row's own change, so a row that sets row_count to 1
    // overrides the 100.
    conf.row_count = 100;
    conf.initial_balance = 1000;
    c.set(conf);
    errors::Error err = ValidateForRun(conf);
    if (c.key == nullptr) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // Only the key is looked for, so the wording around it may change freely.
      EXPECT_NE(err.Message().find(c.key), std::string::npos) << err.Message();
    }
  }
  Config layout;
  layout.partitions = -1;
  EXPECT_TRUE(ValidateLayout(layout));
}

}  // namespace
}  // namespace transfer
