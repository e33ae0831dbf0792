/*
 * Checks that a logger travels with a context: a lookup finds the nearest one set at or above it,
 * and a context without one yields a logger that discards.
 */
#include "pkg/logutils/ctx.h"

#include <gtest/gtest.h>

#include "tests/support/log_entry.h"
#include "tests/unit/log/capture.h"

namespace {

TEST(LoggerInContext, MissingLoggerDiscards) {
  logtest::StderrToFile capture;
  auto l = logutils::FromContext(context::Context::Background());
  EXPECT_FALSE(l.Enabled());
  l.Info("nothing");
  l.Error("nothing", {logging::Err(errors::New("x"))});
  EXPECT_EQ(capture.Take(), "");
}

TEST(LoggerInContext, NearestLoggerWins) {
  logtest::Recorder r;
  auto root = logging::Logger::Development(r.Writer());
  auto rootCtx = logutils::WithLogger(context::Context::Background(), root);
  auto [group, cancel] = context::WithCancel(rootCtx);
  auto workerCtx = logutils::WithLogger(group, root.With({logging::String("plugin", "p")}));
  // An unrelated value between the worker and its reader does not hide the logger.
  static const int otherKey = 0;
  // A lookup through the extra value must still reach the worker's logger, while group, which sits
  // above the worker, must keep the root logger without the plugin field.
  auto deeper = context::WithValue(workerCtx, &otherKey, std::make_shared<int>(1));

  logutils::FromContext(deeper).Info("worker");
  logutils::FromContext(group).Info("app");
  ASSERT_EQ(r.calls.size(), 2u);
  auto worker = testsupport::ParseEntry(r.calls[0]);
  auto app = testsupport::ParseEntry(r.calls[1]);
  ASSERT_TRUE(worker && app);
  ASSERT_TRUE(worker->fields);
  EXPECT_EQ((*worker->fields)[0].value, "p");
  EXPECT_FALSE(app->fields);

  // Carrying a logger changes nothing about cancellation.
  EXPECT_FALSE(workerCtx.Done());
  // Cancelling group reaches the worker context below it but not rootCtx above it.
  cancel();
  EXPECT_TRUE(workerCtx.Done());
  EXPECT_FALSE(rootCtx.Done());
}

}  // namespace
