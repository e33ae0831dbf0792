#include "pkg/errors/errors.h"

#include <gtest/gtest.h>

namespace {

struct ServerFault {
  int number;
};

TEST(Errors, EmptyIsSuccess) {
  errors::Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Message(), "");
  EXPECT_FALSE(errors::Wrap(e, "outer"));
  EXPECT_FALSE(errors::Wrapf(e, "x {}", 1));
}

TEST(Errors, WrapKeepsCauseAndFormatsOuterColonInner) {
  errors::Error inner = errors::New("inner");
  errors::Error outer = errors::Wrap(inner, "failed to commit");
  EXPECT_EQ(outer.Message(), "failed to commit: inner");
  EXPECT_TRUE(errors::Is(outer, inner));
  EXPECT_FALSE(errors::Is(inner, outer));
  // A look-alike with the same text is a different error.
  EXPECT_FALSE(errors::Is(outer, errors::New("inner")));
}

TEST(Errors, WrapfPutsCauseWhereTheFormatSays) {
  errors::Error inner = errors::New("boom");
  errors::Error e = errors::Wrapf(inner, "set prepare_ts failed: {} {}", 42, inner);
  EXPECT_EQ(e.Message(), "set prepare_ts failed: 42 boom");
  EXPECT_TRUE(errors::Is(e, inner));
}

TEST(Errors, AsFindsPayloadAnywhereInChain) {
  errors::Error server = errors::NewWithPayload("Error 1213 (40001): deadlock", ServerFault{1213});
  errors::Error chain = errors::Wrap(errors::Wrap(server, "read failed"), "outer");
  const ServerFault* f = errors::As<ServerFault>(chain);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->number, 1213);
  EXPECT_EQ(errors::As<int>(chain), nullptr);
  EXPECT_EQ(errors::FindWith<ServerFault>(chain).Message(), server.Message());
}

TEST(Errors, CopiesShareIdentity) {
  errors::Error a = errors::New("x");
  errors::Error b = a;
  EXPECT_TRUE(errors::Is(b, a));
  EXPECT_TRUE(a.SameAs(b));
}

}  // namespace
