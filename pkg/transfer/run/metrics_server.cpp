#include "pkg/transfer/run/metrics_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <CivetServer.h>
#include <civetweb.h>
#include <fmt/format.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

#include "pkg/scope/exit.h"
#include "pkg/transfer/run/metrics_families.h"

namespace transfer {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kCivetwebIpv6 = 8;  // mg_check_feature bit

// civetweb says why it could not listen only through its log callback, on the thread that starts it;
// the exception it throws names no cause. Messages of other threads (bad requests) are dropped
// rather than printed among the run's lines.
thread_local std::string* startupReason = nullptr;

int KeepStartupReason(const mg_connection*, const char* message) {
  if (startupReason != nullptr && startupReason->empty() && message != nullptr) *startupReason = message;
  return 1;  // handled: civetweb prints nothing itself
}


// civetweb would resolve a name itself, but the stop below must know the address it bound.
errors::Result<std::string> ResolveIpv4(std::string_view addr, const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    return errors::Fail(errors::Errorf("metrics_addr {}: cannot resolve {}: {}", addr, name, gai_strerror(rc)));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
  char text[INET_ADDRSTRLEN];
  const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) {
    return errors::Fail(errors::Errorf("metrics_addr {}: cannot resolve {}", addr, name));
  }
  return std::string(text);
}

// civetweb's listener looks at its stop flag only between polls of two seconds, which would hold the
// end of a run that long; a connection wakes it at once. Knocks on the listener until destroyed.
class Knocker {
 public:
  explicit Knocker(const MetricsAddr& bound)
      : thread_([target = Target(bound)](std::stop_token stop) { Knock(target, stop); }) {}

 private:
  static constexpr int kMaxKnocks = 250;  // 5 s of knocking; civetweb's own poll ends within 2

  static MetricsAddr Target(MetricsAddr bound) {
    if (bound.host == "0.0.0.0") bound.host = "127.0.0.1";
    if (bound.host == "::") bound.host = "::1";
    return bound;
  }

  static void Knock(const MetricsAddr& target, const std::stop_token& stop) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(target.host.c_str(), std::to_string(target.port).c_str(), &hints, &found) != 0) return;
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
    std::mutex mu;
    std::condition_variable_any wake;
    for (int i = 0; i < kMaxKnocks && !stop.stop_requested(); ++i) {
      const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0) {
        const timeval timeout{0, 100'000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        (void)::connect(fd, found->ai_addr, found->ai_addrlen);
        ::close(fd);
      }
      std::unique_lock lock(mu);
      wake.wait_for(lock, stop, 20ms, [] { return false; });
    }
  }

  std::jthread thread_;
};

}  // namespace

class MetricsServer::SnapshotCollectable : public prometheus::Collectable {
 public:
  explicit SnapshotCollectable(std::function<MetricsSnapshot()> snapshot) : snapshot_(std::move(snapshot)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    // Called inside civetweb's C frames, which no exception may cross; a scrape that cannot be
    // built answers empty.
    try {
      std::lock_guard lock(mu_);
      return MetricFamilies(snapshot_());
    } catch (...) {
      return {};
    }
  }

  void Set(std::function<MetricsSnapshot()> snapshot) {
    std::lock_guard lock(mu_);
    snapshot_ = std::move(snapshot);
  }

 private:
  mutable std::mutex mu_;  // the caller's snapshot need not be safe against itself
  std::function<MetricsSnapshot()> snapshot_;
};

void MetricsServer::SetSnapshot(std::function<MetricsSnapshot()> snapshot) {
  if (snapshot) collectable_->Set(std::move(snapshot));
}

MetricsServer::MetricsServer(std::shared_ptr<SnapshotCollectable> collectable,
                             std::unique_ptr<prometheus::Exposer> exposer, MetricsAddr bound)
    : collectable_(std::move(collectable)), exposer_(std::move(exposer)), bound_(std::move(bound)) {}

MetricsServer::~MetricsServer() {
  try {
    const Knocker knocker(bound_);
    exposer_.reset();  // joins civetweb's threads, so no scrape outlives the snapshot source
  } catch (...) {
    exposer_.reset();  // no thread for the knocks: the stop takes civetweb's two seconds
  }
}

errors::Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(std::string_view addr,
                                                                    std::function<MetricsSnapshot()> snapshot) {
  errors::Result<MetricsAddr> bound = ParseMetricsAddr(addr);
  if (!bound) return errors::Fail(bound.error());
  if (!snapshot) return errors::Fail(errors::New("metrics server: no snapshot to serve"));
  if (bound->host.find(':') != std::string::npos && mg_check_feature(kCivetwebIpv6) == 0) {
    return errors::Fail(errors::Errorf(
        "metrics_addr {}: the web server library on this machine was built without IPv6; name an IPv4 address, "
        "as in 127.0.0.1:9464",
        addr));
  }
  std::string reason;
  startupReason = &reason;
  scope::Exit forget([] { startupReason = nullptr; });
  try {
    if (bound->isName) {
      errors::Result<std::string> ip = ResolveIpv4(addr, bound->host);
      if (!ip) return errors::Fail(ip.error());
      bound->host = std::move(*ip);
      bound->isName = false;
    }
    auto collectable = std::make_shared<SnapshotCollectable>(std::move(snapshot));
    CivetCallbacks callbacks;
    callbacks.log_message = KeepStartupReason;
    // A thread serves one connection from its first byte to its last: with few threads and no
    // limit, two clients that never finish their request would hold every thread and scrapes
    // would wait for them. The limit counts from the connection's start, so a client that
    // trickles a byte now and then is cut off too.
    auto exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", bound->Text(), "num_threads", std::to_string(kServerThreads),
                                 "request_timeout_ms", std::to_string(kRequestTimeout.count())},
        &callbacks);
    exposer->RegisterCollectable(collectable);
    const std::vector<int> ports = exposer->GetListeningPorts();
    if (ports.size() != 1) {
      return errors::Fail(errors::Errorf("metrics_addr {}: listening on {} ports, not one", addr, ports.size()));
    }
    bound->port = static_cast<uint16_t>(ports.front());
    return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(collectable), std::move(exposer), *bound));
  } catch (const std::exception& e) {
    return errors::Fail(
        errors::Errorf("metrics_addr {}: {}", addr, reason.empty() ? std::string(e.what()) : reason));
  } catch (...) {
    return errors::Fail(errors::Errorf("metrics_addr {}: the web server failed to start", addr));
  }
}

}  // namespace transfer
