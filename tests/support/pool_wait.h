// A caller queued for a session of a pool that has none to give, for the pool's tests on the fake
// server and on a real one. Call from the test's thread while every session is held.
#pragma once

#include <gtest/gtest.h>

#include <future>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/pool.h"
#include "tests/support/eventually.h"

namespace testsupport {

// A Get that waits: cancelling its context ends the wait with the context's error.
inline void ExpectCancelEndsTheWait(mysql::Pool& pool, const context::Context& ctx) {
  auto [waitCtx, cancel] = context::WithCancel(ctx);
  auto waiting = std::async(std::launch::async, [&, c = waitCtx] { return pool.Get(c); });
  Eventually([&] { return pool.GetStats().waiting == 1; });
  cancel();
  auto r = waiting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), context::Canceled()));
}

}  // namespace testsupport
