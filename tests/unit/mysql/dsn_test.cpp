#include "pkg/mysql/dsn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pkg/duration/duration.h"

namespace mysql {
namespace {

using std::chrono::milliseconds;

struct Good {
  std::string text;
  std::string user, password, host;
  uint16_t port;
  std::string socket, database;
};

TEST(ParseDSN, AcceptsTheForms) {
  const Good cases[] = {
      {"root:pw@tcp(127.0.0.1:3306)/test", "root", "pw", "127.0.0.1", 3306, "", "test"},
      {"root@tcp(localhost:4000)/db", "root", "", "localhost", 4000, "", "db"},
      {"root:@tcp(h:1)/", "root", "", "h", 1, "", ""},
      {"u:p@tcp(h)/d", "u", "p", "h", 3306, "", "d"},
      {"u:p@tcp([::1]:3307)/d", "u", "p", "::1", 3307, "", "d"},
      // A password may hold any of the separators.
      {"u:p:a@s/s)(w@tcp(h:2)/d", "u", "p:a@s/s)(w", "h", 2, "", "d"},
      {"u:p@unix(/run/mysqld/mysqld.sock)/d", "u", "p", "", 3306, "/run/mysqld/mysqld.sock", "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDSN(c.text);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(d->user, c.user);
    EXPECT_EQ(d->password, c.password);
    EXPECT_EQ(d->host, c.host);
    EXPECT_EQ(d->database, c.database);
    EXPECT_EQ(d->socketPath, c.socket);
    if (c.socket.empty()) {
      EXPECT_EQ(d->network, DSN::Network::kTCP);
      EXPECT_EQ(d->port, c.port);
    } else {
      EXPECT_EQ(d->network, DSN::Network::kUnix);
    }
    EXPECT_EQ(d->timeout, kDefaultConnectTimeout);
    EXPECT_EQ(d->tls, DSN::TLS::kOff);
  }
}

TEST(ParseDSN, ReadsTheAddressesOfACluster) {
  auto d = ParseDSN("u:p@tcp(127.0.0.1:3301,127.0.0.2,[::1]:3303)/db?timeout=2s");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  ASSERT_EQ(d->endpoints.size(), 3u);
  EXPECT_EQ(d->host, "127.0.0.1");
  EXPECT_EQ(d->port, 3301);
  EXPECT_EQ(d->EndpointName(1), "127.0.0.2:3306");
  EXPECT_EQ(d->EndpointName(2), "[::1]:3303");
  const DSN third = d->ForEndpoint(2);
  EXPECT_EQ(third.host, "::1");
  EXPECT_EQ(third.port, 3303);
  EXPECT_EQ(third.endpoints.size(), 1u);
  EXPECT_EQ(third.timeout, std::chrono::seconds(2)) << "every node keeps the parameters";
  EXPECT_EQ(third.password, "p");

  auto one = ParseDSN("u:p@tcp(h:1)/d");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->endpoints, (std::vector<DSN::Endpoint>{{"h", 1}}));
  auto sock = ParseDSN("u:p@unix(/tmp/s,x)/d");
  ASSERT_TRUE(sock.has_value());
  EXPECT_TRUE(sock->endpoints.empty()) << "a socket path is taken whole";

  std::string many = "u:p@tcp(";
  for (int i = 1; i <= 65; i++) many += fmt::format("{}h:{}", i > 1 ? "," : "", i);
  auto tooMany = ParseDSN(many + ")/d");
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_THAT(tooMany.error().Message(), testing::HasSubstr("more than 64 addresses"));
}

TEST(ParseDSN, ReadsParameters) {
  auto d = ParseDSN("u:p@tcp(h:1)/d?timeout=2s&readTimeout=1m30s&writeTimeout=500ms&tls=skip-verify");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->timeout, milliseconds(2000));
  EXPECT_EQ(d->readTimeout, milliseconds(90000));
  EXPECT_EQ(d->writeTimeout, milliseconds(500));
  EXPECT_EQ(d->tls, DSN::TLS::kSkipVerify);

  EXPECT_EQ(d->haMode, DSN::HaMode::kLoadBalance) << "today's spread over every node stays the default";
  d = ParseDSN("u:p@tcp(h:1,h:2)/d?haMode=sequential");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->haMode, DSN::HaMode::kSequential);
  EXPECT_EQ(d->ForEndpoint(1).haMode, DSN::HaMode::kSequential);

  d = ParseDSN("u:p@tcp(h:1)/d?tls=true&timeout=0");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->tls, DSN::TLS::kVerify);
  EXPECT_EQ(d->timeout, milliseconds(0));
  // Sub-millisecond durations round up rather than turn into "no timeout".
  d = ParseDSN("u:p@tcp(h:1)/d?readTimeout=10us");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->readTimeout, milliseconds(1));
}

TEST(ParseDSN, RefusesMalformedWithoutShowingThePassword) {
  const std::string pw = "Sup3rS3cret";
  const std::pair<std::string, std::string> cases[] = {
      {"", "missing the address"},
      {"u:" + pw, "missing the address"},
      {"u:" + pw + "@127.0.0.1:3306/test", "missing the address"},
      {"u:" + pw + "@tcp(h:1)", "missing \"/\""},
      {"u:" + pw + "@tcp(h:1)test", "missing \"/\""},
      {"u:" + pw + "@udp(h:1)/d", "missing \"@tcp(...)\""},
      {"u:" + pw + "tcp(h:1)/d", "missing \"@tcp(...)\""},
      {"u:" + pw + "@tcp(:1)/d", "empty host"},
      {"u:" + pw + "@tcp(h:)/d", "empty port"},
      {"u:" + pw + "@tcp(h:99999)/d", "bad port"},
      {"u:" + pw + "@tcp(h:x1)/d", "bad port"},
      {"u:" + pw + "@tcp(::1:3306)/d", "need brackets"},
      {"u:" + pw + "@tcp([::1)/d", "unterminated"},
      {"u:" + pw + "@unix()/d", "empty socket path"},
      {"u:" + pw + "@tcp(h:1)/a/b", "holds a \"/\""},
      {"u:" + pw + "@tcp(h:1)/d?bogus=1", "unknown parameter \"bogus\""},
      {"u:" + pw + "@tcp(h:1)/d?timeout", "not key=value"},
      {"u:" + pw + "@tcp(h:1)/d?timeout=5", "missing unit"},
      {"u:" + pw + "@tcp(h:1)/d?timeout=5parsecs", "unknown unit"},
      {"u:" + pw + "@tcp(h:1)/d?timeout=-5s", "negative"},
      {"u:" + pw + "@tcp(h:1)/d?tls=maybe", "tls"},
      {"u:" + pw + "@tcp(h:1)/d?timeout=1s&&tls=true", "not key=value"},
      {"u:" + pw + "@tcp(h:1,)/d", "empty host"},
      {"u:" + pw + "@tcp(h:1,,h:2)/d", "empty host"},
      {"u:" + pw + "@tcp(h:1,h:x)/d", "bad port"},
      {"u:" + pw + "@tcp(h:1,h:1)/d", "named twice"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto d = ParseDSN(text);
    ASSERT_FALSE(d.has_value());
    EXPECT_THAT(d.error().Message(), testing::HasSubstr(want));
    EXPECT_THAT(d.error().Message(), testing::Not(testing::HasSubstr(pw)));
    EXPECT_THAT(d.error().Message(), testing::Not(testing::HasSubstr("S3cret")));
  }
}

TEST(ParseDSN, ReadsParametersApplicationsCarry) {
  struct Case {
    std::string params;
    std::string charset, collation;
    uint64_t maxAllowedPacket;
    bool clientFoundRows;
    std::optional<bool> cleartext;
    std::vector<std::string> ignored;
    bool batchStatements = false;
  };
  const Case cases[] = {
      {"", "utf8mb4", "", 0, false, std::nullopt, {}},
      {"charset=latin1", "latin1", "", 0, false, std::nullopt, {}},
      // The first one the client can talk in: utf16 never can, "klingon" is unknown.
      {"charset=klingon,utf16,utf8mb4,latin1", "utf8mb4", "", 0, false, std::nullopt, {}},
      {"charset=utf8", "utf8", "", 0, false, std::nullopt, {}},
      {"collation=utf8mb4_bin", "utf8mb4", "utf8mb4_bin", 0, false, std::nullopt, {}},
      // A collation alone brings its own character set.
      {"collation=latin1_swedish_ci", "latin1", "latin1_swedish_ci", 0, false, std::nullopt, {}},
      {"collation=utf8mb4_unicode_520_ci", "utf8mb4", "utf8mb4_unicode_520_ci", 0, false, std::nullopt, {}},
      {"collation=latin1_bin&charset=utf8mb4", "utf8mb4", "latin1_bin", 0, false, std::nullopt, {}},
      // Newer than the client library: its name says whose it is.
      {"collation=utf8mb4_uca1400_ai_ci", "utf8mb4", "utf8mb4_uca1400_ai_ci", 0, false, std::nullopt, {}},
      // Known to neither: the server judges it when the session sets it.
      {"collation=klingon_ci", "utf8mb4", "klingon_ci", 0, false, std::nullopt, {}},
      {"maxAllowedPacket=67108864", "utf8mb4", "", 67108864, false, std::nullopt, {}},
      {"maxAllowedPacket=0", "utf8mb4", "", 0, false, std::nullopt, {}},
      {"clientFoundRows=true&allowCleartextPasswords=false", "utf8mb4", "", 0, true, false, {}},
      {"allowCleartextPasswords=1&tls=true&autocommit=true&allowNativePasswords=True", "utf8mb4", "", 0, false, true,
       {}},
      {"parseTime=true&loc=Local&interpolateParams=true&parseTime=false&columnsWithAlias=true", "utf8mb4", "", 0,
       false, std::nullopt, {"parseTime", "loc", "interpolateParams", "columnsWithAlias"}},
      {"multiStatements=true&rejectReadOnly=true&serverPubKey=k&checkConnLiveness=false&timeout=1s&loc=Europe%2FParis",
       "utf8mb4", "", 0, false, std::nullopt,
       {"multiStatements", "rejectReadOnly", "serverPubKey", "checkConnLiveness", "loc"}},
      // Ours, not an application's: multiStatements alone still changes nothing.
      {"batchStatements=true&multiStatements=false", "utf8mb4", "", 0, false, std::nullopt, {"multiStatements"}, true},
      {"batchStatements=0", "utf8mb4", "", 0, false, std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto d = ParseDSN("u:p@tcp(h:1)/d?" + c.params);
    if (c.params.empty()) d = ParseDSN("u:p@tcp(h:1)/d");
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(d->charset, c.charset);
    EXPECT_EQ(d->collation, c.collation);
    EXPECT_EQ(d->maxAllowedPacket, c.maxAllowedPacket);
    EXPECT_EQ(d->clientFoundRows, c.clientFoundRows);
    EXPECT_EQ(d->cleartextPasswords, c.cleartext);
    EXPECT_EQ(d->ignored, c.ignored);
    EXPECT_EQ(d->batchStatements, c.batchStatements);
  }
}

TEST(ParseDSN, RefusesParametersItCannotHonour) {
  const std::pair<std::string, std::string> cases[] = {
      {"bogus=1", "unknown parameter \"bogus\" (session variables are not set from the DSN)"},
      {"sql_mode=ANSI", "unknown parameter \"sql_mode\""},
      // A typo of a known name is pointed at, not ignored.
      {"readTimout=5s", "unknown parameter \"readTimout\" (did you mean readTimeout?)"},
      {"parsetime=true", "did you mean parseTime?"},
      // Names that end up in statement text must be plain words.
      {"charset=utf8mb4;DROP", "\"utf8mb4;DROP\" is not a character set name"},
      {"charset=latin1,'x'", "\"'x'\" is not a character set name"},
      {"charset=", "\"\" is not a character set name"},
      {"charset=utf16,klingon", "no character set in \"utf16,klingon\""},
      // Their characters may end in a backslash byte: client-side escaping would be unsafe.
      {"charset=gbk", "gbk cannot be used safely"},
      {"charset=klingon,sjis,utf8mb4", "sjis cannot be used safely"},
      // A collation is judged by the character set it brings, whatever charset says.
      {"collation=big5_chinese_ci", "collation: big5_chinese_ci is of big5, which cannot be used safely"},
      {"collation=big5_bin", "big5_bin is of big5"},
      {"collation=sjis_japanese_nopad_ci", "sjis_japanese_nopad_ci is of sjis"},
      {"collation=gbk_chinese_ci", "gbk_chinese_ci is of gbk"},
      {"collation=cp932_japanese_ci", "cp932_japanese_ci is of cp932"},
      {"collation=gb18030_unicode_520_ci", "gb18030_unicode_520_ci is of gb18030"},
      {"charset=utf8mb4&collation=big5_chinese_ci", "big5_chinese_ci is of big5"},
      {"collation=gbk_bin&charset=latin1", "gbk_bin is of gbk"},
      // One the library does not know yet, by its name.
      {"collation=sjis_uca1400_ai_ci", "sjis_uca1400_ai_ci is of sjis"},
      {"collation=utf8mb4_bin%20COLLATE", "is not a collation name"},
      {"collation=a`b", "is not a collation name"},
      {"maxAllowedPacket=-1", "maxAllowedPacket"},
      {"maxAllowedPacket=4M", "maxAllowedPacket"},
      {"maxAllowedPacket=1073741825", "maxAllowedPacket"},
      {"clientFoundRows=yes", "clientFoundRows: \"yes\" is not true or false"},
      {"batchStatements=on", "batchStatements: \"on\" is not true or false"},
      {"autocommit=false", "autocommit=false cannot be honoured"},
      {"autocommit=0", "needs autocommit on"},
      {"allowNativePasswords=false", "allowNativePasswords=false cannot be honoured"},
      {"allowCleartextPasswords=true", "allowCleartextPasswords=true sends the password in clear text"},
      {"tls=false&allowCleartextPasswords=1", "needs tls=true"},
      {"haMode=failover", "haMode: \"failover\" is not loadbalance or sequential"},
      {"hamode=sequential", "did you mean haMode?"},
  };
  for (const auto& [params, want] : cases) {
    SCOPED_TRACE(params);
    auto d = ParseDSN("u:Sup3rS3cret@tcp(h:1)/d?" + params);
    ASSERT_FALSE(d.has_value());
    EXPECT_THAT(d.error().Message(), testing::HasSubstr(want));
    EXPECT_THAT(d.error().Message(), testing::Not(testing::HasSubstr("S3cret")));
  }
}

TEST(MaskDSN, NeverShowsThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"root:secret@tcp(127.0.0.1:3306)/test", "root:****@tcp(127.0.0.1:3306)/test"},
      // a password holding '@', ':' and even the address marker is hidden whole
      {"u:p@ss:w@rd@tcp(h:1)/d", "u:****@tcp(h:1)/d"},
      {"u:a@tcp(b@tcp(h:1)/d", "u:****@tcp(h:1)/d"},
      {"u:pw@unix(/run/mysqld.sock)/d", "u:****@unix(/run/mysqld.sock)/d"},
      {"u:x@tcp(h:1)/d?timeout=5s", "u:****@tcp(h:1)/d?timeout=5s"},
      // no address: where the password ends cannot be told, so all of it goes
      {"u:secret", "u:****"},
      {"u:p@ssword", "u:****"},
      {"u:secret@127.0.0.1:3306/test", "u:****"},
      {"u:secrettcp(h:1)/d", "u:****"},
      {":pw@", ":****"},
      {":@", ":****"},
      {"tcp(h:1)/d", "tcp(h:****"},
      // no password to hide
      {"u:@tcp(h:1)/d", "u:@tcp(h:1)/d"},
      {"u@tcp(h:1)/d", "u@tcp(h:1)/d"},
      {"u:", "u:"},
      {"", ""},
      {"@", "@"},
  };
  for (const auto& [dsn, shown] : cases) EXPECT_EQ(MaskDSN(dsn), shown) << dsn;
}

TEST(ParseDuration, Table) {
  using std::chrono::nanoseconds;
  const std::pair<std::string, int64_t> good[] = {
      {"0", 0},          {"5s", 5'000'000'000}, {"500ms", 500'000'000}, {"1m30s", 90'000'000'000},
      {"1.5h", 5'400'000'000'000}, {"-2s", -2'000'000'000}, {".5s", 500'000'000}, {"1us", 1000},
      {"1\xC2\xB5s", 1000},    {"3ns", 3},   {"2h45m", 9'900'000'000'000},
  };
  for (const auto& [text, want] : good) {
    auto d = duration::Parse(text);
    ASSERT_TRUE(d.has_value()) << text << ": " << d.error().Message();
    EXPECT_EQ(d->count(), want) << text;
  }
  for (const char* bad : {"", "s", "5", "1.s5", ".s", "5 s", "99999999999h", "9223372036854775808ns",
                          "1ss", "+"}) {
    EXPECT_FALSE(duration::Parse(bad).has_value()) << bad;
  }
}


// A DSN given where a path, an address or any other value goes is masked; a value that merely
// holds an '@' or a ':' is shown as it is.
TEST(MaskIfDSN, MasksWhatHoldsADsnAndLeavesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"u:Zq9@tcp(127.0.0.1:1)/db", "u:****@tcp(127.0.0.1:1)/db"},
      {"ENGINE=X COMMENT='u:Zq9@tcp(h:1)/d'", "ENGINE=X COMMENT='u:****@tcp(h:1)/d'"},
      {"u:Zq9@unix(/run/s.sock)/d", "u:****@unix(/run/s.sock)/d"},
      // the start of one, without an address
      {"u:Zq9@127.0.0.1:3306/test", "u:****"},
      {"/tmp/u:Zq9@host", "/tmp/u:****"},
      // no password in these
      {"report.json", "report.json"},
      {"127.0.0.1:9464", "127.0.0.1:9464"},
      {"SET @@time_zone = '+00:00'", "SET @@time_zone = '+00:00'"},
      {"/runs/a@b:c.json", "/runs/a@b:c.json"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(MaskIfDSN(text), shown) << text;
}

TEST(ShownValue, CutsLongValuesAfterMaskingThem) {
  EXPECT_EQ(ShownValue("short"), "short");
  const std::string limit(kShownValueLimit, 'a');
  EXPECT_EQ(ShownValue(limit), limit);
  const std::string huge(2 << 20, 'b');
  EXPECT_EQ(ShownValue(huge), std::string(kShownValueLimit, 'b') + "... (2097152 bytes in all)");
  // Never inside a character: "é" is two bytes, the second would be the 513th.
  const std::string accents = std::string(kShownValueLimit - 1, 'c') + "\xc3\xa9" + "tail";
  EXPECT_EQ(ShownValue(accents), std::string(kShownValueLimit - 1, 'c') + "... (517 bytes in all)");
  // A password past the cut is masked all the same, and one before it too.
  const std::string late = std::string(600, 'p') + "u:Zq9secret@tcp(h:1)/d";
  EXPECT_EQ(ShownValue(late).find("Zq9"), std::string::npos);
  const std::string early = "u:Zq9secret@tcp(h:1)/d?timeout=1s" + std::string(600, 'x');
  EXPECT_EQ(ShownValue(early).find("Zq9"), std::string::npos);
  EXPECT_TRUE(ShownValue(early).starts_with("u:****@tcp(h:1)/d?timeout=1s")) << ShownValue(early).substr(0, 40);
  EXPECT_EQ(ShownDSN("u:Zq9" + std::string(600, 'x')), "u:****");
}

}  // namespace
}  // namespace mysql
