#include "pkg/transfer/run/metrics_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace transfer {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Reply {
  int status = 0;  // 0: no HTTP answer; `body` then says why
  std::string body;
};

uint16_t PortOf(const std::string& address) {
  return static_cast<uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
}

// One GET over a fresh loopback connection. HTTP/1.0, so the server closes once it has answered;
// the timeouts keep a server that never answers from hanging the test.
Reply Get(uint16_t port, std::string_view path, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {0, std::strerror(errno)};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const timeval timeout{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return {0, std::strerror(errno)};
  const std::string request = "GET " + std::string(path) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return {0, std::strerror(errno)};
  }
  std::string raw;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return {0, std::strerror(errno)};
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  const size_t headEnd = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.") || raw.size() < 12 || headEnd == std::string::npos) return {0, "no HTTP: " + raw};
  return {std::stoi(raw.substr(9, 3)), raw.substr(headEnd + 4)};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

PluginSnapshot Plugin(std::string name, uint64_t rounds, uint64_t refused, LatencyBuckets latency) {
  PluginSnapshot p;
  p.name = std::move(name);
  p.rounds = rounds;
  p.refused = refused;
  p.latency = std::move(latency);
  return p;
}

MetricsSnapshot Sample() {
  MetricsSnapshot s;
  PluginSnapshot probe = Plugin("read_too_old_snapshot", 40, 19, {{0.001, 0.01, 0.25}, {0, 40, 40}, 40, 0.25});
  PluginSnapshot basic = Plugin("transfer_basic", 1200, 0, {{0.001, 0.01, 0.25}, {100, 1150, 1199}, 1200, 9.5});
  basic.movesMoney = true;
  basic.failures[static_cast<size_t>(FailureClass::kAborted)] = 7;
  basic.failures[static_cast<size_t>(FailureClass::kIndeterminate)] = 1;
  s.plugins = {probe, basic};
  s.ssotEntries = 123456;
  return s;
}

TEST(MetricsServer, ServesEveryFamilyOfTheSnapshotPerPlugin) {
  auto server = MetricsServer::Start("127.0.0.1:0", Sample);
  ASSERT_TRUE(server) << server.error().Message();
  const Reply reply = Get(PortOf((*server)->Address()), "/metrics");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::vector<std::string> lines = Lines(reply.body);
  for (const char* want : {
           "# TYPE transfer_rounds_total counter",
           R"(transfer_rounds_total{plugin="transfer_basic"} 1200)",
           R"(transfer_rounds_total{plugin="read_too_old_snapshot"} 40)",
           "# TYPE transfer_round_failures_total counter",
           R"(transfer_round_failures_total{plugin="transfer_basic",class="inconsistency"} 0)",
           R"(transfer_round_failures_total{plugin="transfer_basic",class="aborted"} 7)",
           R"(transfer_round_failures_total{plugin="transfer_basic",class="unavailable"} 0)",
           R"(transfer_round_failures_total{plugin="transfer_basic",class="indeterminate"} 1)",
           R"(transfer_round_failures_total{plugin="transfer_basic",class="error"} 0)",
           R"(transfer_round_failures_total{plugin="read_too_old_snapshot",class="aborted"} 0)",
           "# TYPE transfer_refused_total counter",
           R"(transfer_refused_total{plugin="read_too_old_snapshot"} 19)",
           R"(transfer_refused_total{plugin="transfer_basic"} 0)",
           "# TYPE transfer_round_duration_seconds histogram",
           R"(transfer_round_duration_seconds_bucket{plugin="transfer_basic",le="0.001"} 100)",
           R"(transfer_round_duration_seconds_bucket{plugin="transfer_basic",le="0.01"} 1150)",
           R"(transfer_round_duration_seconds_bucket{plugin="transfer_basic",le="0.25"} 1199)",
           R"(transfer_round_duration_seconds_bucket{plugin="transfer_basic",le="+Inf"} 1200)",
           R"(transfer_round_duration_seconds_count{plugin="transfer_basic"} 1200)",
           R"(transfer_round_duration_seconds_sum{plugin="transfer_basic"} 9.5)",
           R"(transfer_round_duration_seconds_bucket{plugin="read_too_old_snapshot",le="0.001"} 0)",
           R"(transfer_round_duration_seconds_bucket{plugin="read_too_old_snapshot",le="+Inf"} 40)",
           R"(transfer_round_duration_seconds_sum{plugin="read_too_old_snapshot"} 0.25)",
           "# TYPE transfer_ssot_history_entries gauge",
           "transfer_ssot_history_entries 123456",
       }) {
    EXPECT_THAT(lines, ::testing::Contains(want)) << reply.body;
  }
  // Every class of every plugin, so that a rate over a class that has not failed yet is 0, not absent.
  const auto failureSeries = std::count_if(
      lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("transfer_round_failures_total{"); });
  EXPECT_EQ(failureSeries, 2 * static_cast<long>(kFailureClasses));
  EXPECT_EQ(Get(PortOf((*server)->Address()), "/").status, 404);
}

TEST(MetricsServer, EveryScrapeTakesANewSnapshot) {
  std::atomic<uint64_t> rounds = 0;
  std::atomic<int> taken = 0;
  auto server = MetricsServer::Start(":0", [&] {
    ++taken;
    MetricsSnapshot s;
    s.plugins.push_back(Plugin("transfer_basic", rounds.load(), 0, {}));
    s.ssotEntries = rounds.load() * 2;
    return s;
  });
  ASSERT_TRUE(server) << server.error().Message();
  EXPECT_THAT((*server)->Address(), StartsWith("127.0.0.1:"));  // ":port" stays on loopback
  const uint16_t port = PortOf((*server)->Address());
  ASSERT_NE(port, 0);
  EXPECT_EQ(taken.load(), 0);  // nothing is copied until someone asks

  Reply first = Get(port, "/metrics");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_THAT(Lines(first.body), ::testing::Contains(R"(transfer_rounds_total{plugin="transfer_basic"} 0)"));
  EXPECT_THAT(Lines(first.body), ::testing::Contains("transfer_ssot_history_entries 0"));

  rounds = 31;
  Reply second = Get(port, "/metrics");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_THAT(Lines(second.body), ::testing::Contains(R"(transfer_rounds_total{plugin="transfer_basic"} 31)"));
  EXPECT_THAT(Lines(second.body), ::testing::Contains("transfer_ssot_history_entries 62"));
  EXPECT_EQ(taken.load(), 2);
}

// A loopback connection to `port` that sends what it is told and nothing more.
class SlowClient {
 public:
  explicit SlowClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~SlowClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;

  bool Connected() const { return connected_; }
  // False once the server has closed the connection.
  bool Send(std::string_view text) { return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) >= 0; }
  // True when the server has closed the connection (or reset it) within `wait`.
  bool ClosedWithin(std::chrono::milliseconds wait) {
    const timeval timeout{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;  // the wait passed
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Clients that connect and never finish their request held the server's threads: with two of them
// a scrape waited some 30 s. Now more of them than the server has threads, half silent and half
// sending a header line every 300 ms, delay a scrape by a few request timeouts at most, and each
// is cut off once its time is up, however often it sends.
TEST(MetricsServer, SlowClientsDoNotHoldOffAScrape) {
  using namespace std::chrono_literals;
  auto server = MetricsServer::Start("127.0.0.1:0", Sample);
  ASSERT_TRUE(server) << server.error().Message();
  const uint16_t port = PortOf((*server)->Address());
  const size_t each = kServerThreads * 3 / 4;
  std::vector<std::unique_ptr<SlowClient>> idle, trickling;
  for (size_t i = 0; i < each; i++) {
    idle.push_back(std::make_unique<SlowClient>(port));
    trickling.push_back(std::make_unique<SlowClient>(port));
    ASSERT_TRUE(idle.back()->Connected() && trickling.back()->Connected());
    ASSERT_TRUE(trickling.back()->Send("GET /metrics HTTP/1.1\r\n"));
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int i = 0; !stop && i < 200; i++) {
      for (auto& c : trickling) (void)c->Send("X-Slow: 1\r\n");
      std::this_thread::sleep_for(300ms);
    }
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop = true;
      t.join();
    }
  } joiner{stop, trickle};

  std::this_thread::sleep_for(200ms);  // every slow client has a thread or a place in the queue
  const auto start = std::chrono::steady_clock::now();
  const Reply reply = Get(port, "/metrics", 3 * kRequestTimeout + 5s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_THAT(reply.body, HasSubstr("transfer_rounds_total"));
  EXPECT_LT(took, 2 * kRequestTimeout + 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  // Sending now and then buys no time: the limit counts from the connection's start.
  for (auto& c : trickling) EXPECT_TRUE(c->ClosedWithin(2 * kRequestTimeout + 2s));
  for (auto& c : idle) EXPECT_TRUE(c->ClosedWithin(2 * kRequestTimeout + 2s));
}

TEST(MetricsServer, StopsServingWhenDestroyed) {
  std::atomic<int> taken = 0;
  auto server = MetricsServer::Start("127.0.0.1:0", [&] {
    ++taken;
    return MetricsSnapshot{};
  });
  ASSERT_TRUE(server) << server.error().Message();
  const uint16_t port = PortOf((*server)->Address());
  ASSERT_EQ(Get(port, "/metrics").status, 200);
  server->reset();
  const Reply after = Get(port, "/metrics");
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.body, std::strerror(ECONNREFUSED));
  EXPECT_EQ(taken.load(), 1);
}

TEST(MetricsServer, AnAddressItCannotListenOnIsAnError) {
  auto first = MetricsServer::Start("127.0.0.1:0", [] { return MetricsSnapshot{}; });
  ASSERT_TRUE(first) << first.error().Message();
  const std::string taken = (*first)->Address();

  auto second = MetricsServer::Start(taken, [] { return MetricsSnapshot{}; });
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(), StartsWith("metrics_addr " + taken + ": "));
  EXPECT_THAT(second.error().Message(), HasSubstr("in use"));
  EXPECT_EQ(Get(PortOf(taken), "/metrics").status, 200);  // the first one still serves

  // What the web server would read as several ports or an option is refused before it starts.
  auto list =
      MetricsServer::Start("127.0.0.1:0,127.0.0.1:" + std::to_string(PortOf(taken)), [] { return MetricsSnapshot{}; });
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().Message(), HasSubstr("expected host:port"));

  EXPECT_FALSE(MetricsServer::Start("127.0.0.1:0", nullptr));
}

TEST(MetricsServer, IPv6LoopbackServesOrSaysWhyNot) {
  // Debian's civetweb is built without IPv6 today; a build with it must serve there.
  auto server = MetricsServer::Start("[::1]:0", [] { return MetricsSnapshot{}; });
  if (server) {
    EXPECT_THAT((*server)->Address(), StartsWith("[::1]:"));
  } else {
    EXPECT_THAT(server.error().Message(), StartsWith("metrics_addr [::1]:0: "));
    EXPECT_THAT(server.error().Message(), HasSubstr("IPv6"));
  }
}

TEST(NormalizeMetricsAddr, AcceptsTheDocumentedForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:9464", "127.0.0.1:9464"},
      {":9464", "127.0.0.1:9464"},
      {"localhost:9464", "127.0.0.1:9464"},
      {"LocalHost:9464", "127.0.0.1:9464"},
      {"0.0.0.0:9464", "0.0.0.0:9464"},  // every interface, because the user said so
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"127.0.0.1:09464", "127.0.0.1:9464"},
      {"[::1]:9464", "[::1]:9464"},
      {"[0:0:0:0:0:0:0:1]:9464", "[::1]:9464"},
      {"[::]:80", "[::]:80"},
      {"Metrics-1.internal:9464", "metrics-1.internal:9464"},
  };
  for (const auto& [in, want] : cases) {
    auto got = NormalizeMetricsAddr(in);
    ASSERT_TRUE(got) << in << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(NormalizeMetricsAddr, RefusesAnythingElseNamingTheValueAndTheForm) {
  const std::pair<std::string_view, const char*> cases[] = {
      {"", "no port"},
      {"9464", "no port"},
      {"127.0.0.1", "no port"},
      {"127.0.0.1:", "no port"},
      {"[::1]", "no port"},
      {"[::1]:", "no port"},
      {"[::1]9464", "no port"},
      {"[::1:9464", "no closing ]"},
      {"[127.0.0.1]:80", "not an IPv6 address"},
      {"[fe80::1%lo]:80", "not an IPv6 address"},
      {"::1:9464", "in brackets"},
      {"127.0.0.1:65536", "out of range"},
      {"127.0.0.1:99999999999999999999", "out of range"},
      {"127.0.0.1:-1", "not a number"},
      {"127.0.0.1:+80", "not a number"},
      {"127.0.0.1:80s", "not a number"},  // civetweb would serve TLS there
      {"127.0.0.1:80r", "not a number"},
      {"127.0.0.1:80,127.0.0.1:81", "neither"},
      {"127.0.0.1:9464/metrics", "not a number"},
      {"127.0.0.1: 9464", "not a number"},
      {" 127.0.0.1:9464", "neither an IPv4 address nor a host name"},
      {"300.1.1.1:80", "neither"},
      {"1.2.3:80", "neither"},
      {"127.000.0.1:80", "neither"},
      {"-metrics:80", "neither"},
      {"metrics host:80", "neither"},
      {"http://127.0.0.1:9464", "neither"},
      {std::string_view("127.0.0.1\0:80", 13), "neither"},
  };
  for (const auto& [in, why] : cases) {
    auto got = NormalizeMetricsAddr(in);
    ASSERT_FALSE(got) << in << " gave " << *got;
    const std::string& msg = got.error().Message();
    EXPECT_THAT(msg, HasSubstr(why)) << in;
    EXPECT_THAT(msg, HasSubstr(fmt::format("metrics_addr {:?}: ", in)));
    EXPECT_THAT(msg, HasSubstr("expected host:port, :port or [IPv6]:port with a port from 0 to 65535"));
  }
  // A DSN written where the address goes is not repeated with its password.
  auto dsn = NormalizeMetricsAddr("bank:Zq9@tcp(127.0.0.1:3306)/test");
  ASSERT_FALSE(dsn);
  EXPECT_THAT(dsn.error().Message(), StartsWith("metrics_addr \"bank:****@tcp(127.0.0.1:3306)/test\": "));
}

}  // namespace
}  // namespace transfer
