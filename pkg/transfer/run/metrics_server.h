// The metrics endpoint: Prometheus text at http://<metrics_addr>/metrics, built from a snapshot of
// the run's counters taken anew at every scrape, so that no counter of the hot path is duplicated.
// The families are listed in metrics_families.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/transfer/observe/metrics_snapshot.h"
#include "pkg/transfer/run/metrics_addr.h"

namespace prometheus {
class Collectable;
class Exposer;
}  // namespace prometheus

namespace transfer {

// The web server's threads: each serves one connection at a time, so a scrape waits only when this
// many clients are slow at once. Every thread is memory the client machine pays for the whole run.
inline constexpr size_t kServerThreads = 32;
// How long a client may take over its request (and the server over the answer) before it is cut off.
inline constexpr std::chrono::milliseconds kRequestTimeout{2000};

class MetricsServer {
 public:
  // Listens on `addr` (see ParseMetricsAddr; a host name is resolved to its first IPv4 address) and
  // serves until destroyed. `snapshot` is called on the server's threads, one call at a time; it
  // must be safe beside the run's own threads. Never throws.
  static errors::Result<std::unique_ptr<MetricsServer>> Start(std::string_view addr,
                                                              std::function<MetricsSnapshot()> snapshot);

  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;
  // Stops serving, in milliseconds rather than the web server's own two seconds. Once it returns no
  // call of `snapshot` is under way or to come.
  ~MetricsServer();

  // Serves `snapshot` from the next scrape on (the endpoint may be bound before there is a run to
  // show). Once it returns, no call of the former one is under way or to come.
  void SetSnapshot(std::function<MetricsSnapshot()> snapshot);

  // The address actually bound, as "127.0.0.1:9464" or "[::1]:9464": with port 0 asked, the port
  // the system chose.
  std::string Address() const { return bound_.Text(); }

 private:
  class SnapshotCollectable;
  MetricsServer(std::shared_ptr<SnapshotCollectable> collectable, std::unique_ptr<prometheus::Exposer> exposer,
                MetricsAddr bound);

  std::shared_ptr<SnapshotCollectable> collectable_;
  std::unique_ptr<prometheus::Exposer> exposer_;  // after collectable_: stops before it goes
  MetricsAddr bound_;                             // an IP address, never a name
};

}  // namespace transfer
