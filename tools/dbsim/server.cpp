#include "tools/dbsim/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "tools/dbsim/connection.h"
#include "tools/dbsim/logline.h"
#include "tools/dbsim/protocol.h"
#include "tools/dbsim/sql_error.h"

namespace dbsim {
namespace {

constexpr const char* kServerVersion = "5.7.99-dbsim";

errors::Result<int> ListenLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(errors::Errorf("socket: {}", std::strerror(errno)));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(fd, 512) < 0) {
    auto e = errors::Errorf("listen on 127.0.0.1:{}: {}", port, std::strerror(errno));
    close(fd);
    return errors::Fail(e);
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) return -1;
  return ntohs(addr.sin_port);
}

const char* RoleName(Role r) {
  switch (r) {
    case Role::kPrimary: return "primary";
    case Role::kReplica: return "replica";
    case Role::kDownstream: return "downstream";
  }
  return "?";
}

}  // namespace

Server::Server(Options opts) : opts_(std::move(opts)) {
  auto f = Faults::Make(opts_.faults, opts_.fault_rate, opts_.seed);
  if (f) faults_ = *f;  // options were validated already
}

Server::~Server() { Stop(); }

errors::Error Server::Start() {
  const bool replica = opts_.replica_port >= 0;
  const bool downstream = opts_.downstream_port >= 0;
  EngineOptions eo;
  eo.partitions = opts_.partitions;
  eo.history_ms = opts_.history_ms;
  eo.faults = &faults_;
  eo.prepared_wait_timeout = std::chrono::milliseconds(opts_.wait_timeout_ms);
  EngineOptions primary_opts = eo;
  primary_opts.log = &log_;
  primary_opts.forget_window = std::chrono::milliseconds(opts_.forget_ms);
  primary_ = std::make_unique<Engine>(primary_opts);
  // Copies apply what the log says; the faults that break them live in the appliers.
  EngineOptions copy_opts = eo;
  copy_opts.writable = false;
  copy_opts.faults = nullptr;
  if (replica) {
    replica_ = std::make_unique<Engine>(copy_opts);
    replica_applier_ = std::make_unique<Applier>(Applier::Kind::kReplica, log_, *replica_, faults_,
                                                 opts_.replica_lag, opts_.seed);
  }
  if (downstream) {
    downstream_ = std::make_unique<Engine>(copy_opts);
    downstream_applier_ = std::make_unique<Applier>(Applier::Kind::kDownstream, log_, *downstream_,
                                                    faults_, opts_.downstream_lag, opts_.seed + 1);
  }

  SessionEnv base;
  base.faults = &faults_;
  base.lock_wait = std::chrono::milliseconds(opts_.lock_wait_ms);
  base.wait_timeout = std::chrono::milliseconds(opts_.wait_timeout_ms);
  base.server_version = kServerVersion;
  auto add = [&](Role role, int port, Engine* engine) -> errors::Error {
    auto fd = ListenLoopback(port);
    if (!fd) return fd.error();
    auto l = std::make_unique<Listener>();
    l->role = role;
    l->fd = *fd;
    l->port = BoundPort(*fd);
    l->env = base;
    l->env.role = role;
    l->env.engine = engine;
    l->env.user_locks = &l->user_locks;
    l->env.processes = &l->processes;
    l->env.port = l->port;
    if (role == Role::kPrimary) {
      l->env.replica = replica_.get();
      l->env.log = &log_;
    } else if (role == Role::kReplica) {
      l->env.log = &log_;  // a routed read sent to the replica itself catches up too
    }
    listeners_.push_back(std::move(l));
    return {};
  };
  if (auto e = add(Role::kPrimary, opts_.port, primary_.get())) return e;
  if (replica) {
    if (auto e = add(Role::kReplica, opts_.replica_port, replica_.get())) return e;
  }
  if (downstream) {
    if (auto e = add(Role::kDownstream, opts_.downstream_port, downstream_.get())) return e;
  }
  if (replica_applier_) replica_applier_->Start();
  if (downstream_applier_) downstream_applier_->Start();
  for (auto& l : listeners_) {
    Logf("{} listening on 127.0.0.1:{}", RoleName(l->role), l->port);
    acceptors_.emplace_back([this, ptr = l.get()] { AcceptLoop(ptr); });
  }
  const std::string faults = faults_.EnabledNames();
  if (!faults.empty()) Logf("faults enabled: {} at rate {}", faults, opts_.fault_rate);
  return {};
}

int Server::Port(Role role) const {
  for (const auto& l : listeners_) {
    if (l->role == role) return l->port;
  }
  return -1;
}

void Server::AcceptLoop(Listener* l) {
  while (!stopping_.load()) {
    pollfd p{l->fd, POLLIN, 0};
    int r = poll(&p, 1, 200);
    if (r <= 0) continue;
    int fd = accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (l->role == Role::kPrimary && restarting_.load()) {
      // Down: the client sees its connection closed before the greeting.
      close(fd);
      continue;
    }
    Reap(false);
    auto conn = std::make_unique<Conn>();
    conn->role = l->role;
    conn->pc = std::make_shared<PacketConn>(fd, &stopping_);
    std::scoped_lock lock(conns_mu_);
    if (static_cast<int>(conns_.size()) >= opts_.max_connections) {
      (void)conn->pc->Write(proto::Err(code::kConCount, "08004", "Too many connections"));
      continue;
    }
    Conn* c = conn.get();
    ConnContext ctx{l->env, opts_.user, opts_.password};
    const uint64_t id = next_conn_++;
    try {
      c->thread = std::thread([c, ctx = std::move(ctx), id] {
        ServeConnection(c->pc, id, ctx);
        c->pc->Shutdown();
        c->done = true;
      });
    } catch (const std::system_error& e) {
      // Out of threads: refuse this client, keep serving the others.
      Logf("cannot start a connection thread: {}", e.what());
      (void)conn->pc->Write(proto::Err(code::kConCount, "08004", "Too many connections"));
      continue;
    }
    conns_.push_back(std::move(conn));
  }
}

void Server::Reap(bool all, std::optional<Role> role) {
  std::list<std::unique_ptr<Conn>> finished;
  {
    std::scoped_lock lock(conns_mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      const bool mine = !role || (*it)->role == *role;
      if ((all && mine) || (*it)->done.load()) {
        if (all) (*it)->pc->Shutdown();
        finished.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void Server::CrashPrimary() {
  if (stopped_) return;
  restarting_ = true;
  // Every session goes before anything is undone, so that no statement runs on a state the crash
  // is about to change; their open transactions roll back and their prepared branches detach.
  Reap(true, Role::kPrimary);
  const size_t forgotten = primary_->ForgetRecent();
  Logf("primary crashed: {} acknowledged commits of the last {} ms forgotten; serving again in {} ms", forgotten,
       faults_.Enabled(Fault::kForgetCommits) ? opts_.forget_ms : 0, opts_.restart_ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(opts_.restart_ms));
  restarting_ = false;
  LogLine("primary restarted");
}

void Server::Stop() {
  if (stopped_) return;
  stopped_ = true;
  stopping_ = true;
  for (auto& t : acceptors_) {
    if (t.joinable()) t.join();
  }
  for (Engine* e : {primary_.get(), replica_.get(), downstream_.get()}) {
    if (e) e->Shutdown();
  }
  Reap(true);
  replica_applier_.reset();
  downstream_applier_.reset();
  log_.WakeAll();
  for (auto& l : listeners_) {
    if (l->fd >= 0) close(l->fd);
    l->fd = -1;
  }
}

}  // namespace dbsim
