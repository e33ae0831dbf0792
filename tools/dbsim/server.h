// The whole simulator: primary, optional replica and downstream engines, the log between them,
// their appliers, and one listener per port on 127.0.0.1 with a thread per connection.
//
// Start() and Stop() are called from the main thread; everything else runs on the server's own
// threads. Stop() ends every connection and joins every thread.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"
#include "tools/dbsim/applier.h"
#include "tools/dbsim/engine.h"
#include "tools/dbsim/faults.h"
#include "tools/dbsim/options.h"
#include "tools/dbsim/packet_io.h"
#include "tools/dbsim/repl_log.h"
#include "tools/dbsim/session.h"

namespace dbsim {

class Server {
 public:
  explicit Server(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds every configured port and starts the appliers and acceptors.
  errors::Error Start();
  void Stop();
  // The bound port of a role, or -1 when that role is not served.
  int Port(Role role) const;

 private:
  struct Listener {
    Role role;
    int fd = -1;
    int port = -1;
    SessionEnv env;
    UserLocks user_locks;
  };
  struct Conn {
    std::shared_ptr<PacketConn> pc;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop(Listener* l);
  void Reap(bool all);

  Options opts_;
  Faults faults_;
  ReplicationLog log_;
  std::unique_ptr<Engine> primary_, replica_, downstream_;
  std::unique_ptr<Applier> replica_applier_, downstream_applier_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::thread> acceptors_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> next_conn_{1};
  std::mutex conns_mu_;
  std::list<std::unique_ptr<Conn>> conns_;
  bool stopped_ = false;
};

}  // namespace dbsim
