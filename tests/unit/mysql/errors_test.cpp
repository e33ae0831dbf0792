/*
 * Checks that database errors keep both their text and their typed payload once they are wrapped.
 * Each wrap puts its own text and a colon in front of the message, while errors::As still reaches
 * the payload and errors::Is the sentinel beneath. Code that handles these errors can thus branch
 * on type and number and leave the text to people.
 */
#include "pkg/mysql/errors.h"

#include <gtest/gtest.h>

namespace mysql {
namespace {

TEST(Errors, ServerErrorTextAndPayloadSurviveWrapping) {
  auto e = NewServerError(5013, "HY000", "snapshot too old");
  EXPECT_EQ(e.Message(), "Error 5013 (HY000): snapshot too old");
  auto wrapped = errors::Wrap(errors::Wrap(e, "check failed"), "round");
  EXPECT_EQ(wrapped.Message(), "round: check failed: Error 5013 (HY000): snapshot too old");
  // As gives a null pointer when the chain holds no such type, so the assert has to come before
  // the reads.
  const auto* p = errors::As<ServerError>(wrapped);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Number, 5013);
  EXPECT_EQ(p->SQLState, "HY000");
  EXPECT_EQ(p->Message, "snapshot too old");
}

TEST(Errors, BadConnKeepsSentinelAndDetail) {
  // One error answers two questions here: Is says the session is unusable, As says why.
  auto client = NewBadConn(NewClientError(2013, "Lost connection to server during query"));
  EXPECT_EQ(client.Message(),
            "driver: bad connection: client error 2013: Lost connection to server during query");
  EXPECT_TRUE(errors::Is(client, ErrBadConn()));
  ASSERT_NE(errors::As<ClientError>(client), nullptr);
  EXPECT_EQ(errors::As<ClientError>(client)->Number, 2013u);
  // A client error is never taken for a server's error of the same number.
  EXPECT_EQ(errors::As<ServerError>(client), nullptr);

  auto killed = NewBadConn(NewServerError(1927, "70100", "Connection was killed"));
  EXPECT_TRUE(errors::Is(killed, ErrBadConn()));
  ASSERT_NE(errors::As<ServerError>(killed), nullptr);
  EXPECT_EQ(errors::As<ServerError>(killed)->Number, 1927);
}

TEST(Errors, SentinelTexts) {
  EXPECT_EQ(ErrBadConn().Message(), "driver: bad connection");
  EXPECT_EQ(ErrNoRows().Message(), "sql: no rows in result set");
  EXPECT_NE(ErrConnDone().Message().find("connection is already closed"), std::string::npos);
}

}  // namespace
}  // namespace mysql
