#include "pkg/transfer/failure/err.h"

#include <gtest/gtest.h>

namespace transfer {
namespace {

TEST(ErrorKinds, TotalNotMatchListsEveryAccount) {
  errors::Error e = NewTotalNotMatchError({42, {{0, 1000, 0}, {1, 900, 3}, {2, 1000, 1}}, 2900, 3000});
  EXPECT_EQ(e.Message(),
            "Inconsistency Detected!\n0: 1000 (version 0)\n1: 900 (version 3)\n2: 1000 (version 1)\nRead with ts: 42, "
            "expect: 3000, actual: 2900");
  auto wrapped = errors::Wrapf(e, "[abc]check failed : {}", e);
  const TotalNotMatchError* found = errors::As<TotalNotMatchError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Sum, 2900);
  EXPECT_EQ(found->Accounts.size(), 3u);
}

TEST(ErrorKinds, TotalNotMatchWithoutAccounts) {
  EXPECT_EQ(NewTotalNotMatchError({5, {}, 0, 100}).Message(),
            "Inconsistency Detected!\nRead with ts: 5, expect: 100, actual: 0");
}

TEST(ErrorKinds, SnapshotTooOld) {
  errors::Error e = NewSnapshotTooOldError(7);
  EXPECT_EQ(e.Message(), "snapshot too old: 7");
  const SnapshotTooOldError* s = errors::As<SnapshotTooOldError>(errors::Wrap(e, "outer"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Ts, 7);
}

}  // namespace
}  // namespace transfer
