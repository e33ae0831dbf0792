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
#include <optional>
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
  // Crashes the primary and restarts it: cuts every session of its clients, undoes what a crash
  // loses under forget-commits (Engine::ForgetRecent), refuses new sessions for --restart-ms, then
  // serves again. The copies and their clients go on. Called from the main thread, as Stop is.
  void CrashPrimary();

 private:
  struct Listener {
    Role role;
    int fd = -1;
    int port = -1;
    SessionEnv env;
    UserLocks user_locks;
    ProcessList processes;
  };
  struct Conn {
    Role role = Role::kPrimary;
    std::shared_ptr<PacketConn> pc;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop(Listener* l);
  // Joins the connections that ended; with `all`, ends and joins every one of `role` (of every
  // role when empty).
  void Reap(bool all, std::optional<Role> role = std::nullopt);

  Options opts_;
  Faults faults_;
  ReplicationLog log_;
  std::unique_ptr<Engine> primary_, replica_, downstream_;
  std::unique_ptr<Applier> replica_applier_, downstream_applier_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::thread> acceptors_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> restarting_{false};  // the primary refuses every new session
  std::atomic<uint64_t> next_conn_{1};
  std::mutex conns_mu_;
  std::list<std::unique_ptr<Conn>> conns_;
  bool stopped_ = false;
};

}  // namespace dbsim
