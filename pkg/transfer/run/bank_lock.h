// One driver per bank at a time. `run` and `prepare` hold a user lock of the server (GET_LOCK),
// named after the database and its account tables, in a session of their own for as long as the
// command lasts, on every node of the DSN (each node of a cluster keeps its own locks). A second
// `run` or `prepare` on the same bank is refused at once, naming the holder: two drivers on one
// bank would see each other's transfers as inconsistencies, and a `prepare` would drop the tables
// under a live run.
//
// The lock goes with its session: closing the session releases it, so the server frees it however
// the process ends. A server without user locks gets a warning and the start goes on. A session
// lost during a run (the server restarted, or the session was killed) loses the lock with it: the
// run watches its sessions and takes the lock again, keeping transfers from starting meanwhile, and
// ends rather than share the bank when another run has taken it.
//
// Several processes may share a bank, each with a share of its accounts (share.h): then each holds
// the lock of its share, and the names are made so that the server's locks alone refuse what
// cannot be sound, with no table of the driver's own. Process i of n holds "<bank>#i/n", then
// "<bank>#i" (every share's index is one process's, whatever its count); the whole bank, a run
// without a share or a prepare, holds "<bank>". Having taken its own, each start reads the others
// in one statement (IS_USED_LOCK): a share refuses the whole bank's lock, and an index whose
// holder does not hold it for the same count; the whole bank refuses any index. Since each looks
// after taking its own, of two starts at once at least one sees the other.
//
// Taken and released on the main thread; Watch runs on a thread of its own, Suspect on any.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.h"
#include "pkg/errors/errors.h"
#include "pkg/mysql/pool.h"
#include "pkg/transfer/core/share.h"
#include "pkg/transfer/run/transfer_gate.h"

namespace transfer {

// One node to hold the lock on.
struct LockNode {
  std::string name;  // "host:port" or the socket's path, for messages
  std::shared_ptr<mysql::Pool> pool;  // where the lock's own session is opened; nothing else uses it
};

// What the lock stands for: "<database>.accounts". Every table layout's `prepare` drops `accounts`
// and the numbered tables beside it, so all layouts of one database are one bank.
std::string BankName(std::string_view database);
// The lock's name on the server: "transfer:" and the bank's name, or, where that is longer than
// the 64 characters a server takes, "transfer:" and a hash of it.
std::string BankLockName(std::string_view database);
// The lock of share index `index` of the bank, whatever the count: "transfer:<bank>#<index>".
std::string ShareLockName(std::string_view database, int64_t index);
// The lock that says share `index` is one of `count`: "transfer:<bank>#<index>/<count>".
std::string ShareCountLockName(std::string_view database, int64_t index, int64_t count);

// What a command holds the bank for.
struct BankClaim {
  Share share{};  // the whole bank when Whole(): a run without a share, or prepare
  // This process's XA tag, whose lock (XaTagLockName) is held beside the bank's, so that another
  // start's recovery leaves this process's branches to it; empty: none.
  std::string xaTag{};
};

class BankLock {
 public:
  BankLock() = default;
  BankLock(const BankLock&) = delete;
  BankLock& operator=(const BankLock&) = delete;
  // Closes the lock's sessions, which releases the lock on their nodes.
  ~BankLock();

  // The nodes where the lock is held (those without user locks, or unreachable, are not).
  std::vector<std::string> Nodes() const;

  // Looks at the lock's sessions every second (at once after Suspect) until `ctx` ends. A node
  // whose session broke has its lock taken again on a new one, tried every 250 ms while it cannot
  // be reached; while no node holds it, `gate` is held, so that no transfer starts on a bank
  // another run could take. Empty when `ctx` ended; the error that ends the run (unavailable) when
  // another run holds the lock by the time it is taken again.
  errors::Error Watch(const context::Context& ctx, TransferGate& gate);
  // A transfer lost its server: `gate` is held at once, until Watch has looked at every node.
  void Suspect(TransferGate& gate);

 private:
  friend errors::Result<std::unique_ptr<BankLock>> TakeBankLock(const context::Context&, std::string_view,
                                                                std::vector<LockNode>, const BankClaim&);
  struct Held {
    std::string node;
    std::shared_ptr<mysql::Pool> pool;
    mysql::PooledConn session;
    bool lost = false;  // the session broke; the lock is to be taken again
    // The session that held it when lost, and when it opened: while the same server shows it
    // holding the lock, it is this run's, on its way out.
    uint64_t lostSession = 0;
    mysql::SessionTime lostOpened{};
  };
  // Empty while the node's lock is held (again); the error naming the holder when another run has it.
  errors::Error Look(const context::Context& ctx, Held& h);
  // Takes the names after `from` on `session` and looks at the other shares: empty when this claim
  // stands; else why not, naming the holder.
  errors::Error TakeRest(const context::Context& ctx, mysql::PooledConn& session, const std::string& node,
                         size_t from);
  // Empty when no other run of the bank stands against this claim on `session`'s node.
  errors::Error Conflicts(const context::Context& ctx, mysql::PooledConn& session, const std::string& node);
  // "share 2/3", "share 2", or, when it went meanwhile, empty: what the holder of index `index` is.
  std::string ShareOfHolder(const context::Context& ctx, mysql::PooledConn& session, int64_t index);
  // Why the lock `session` could not take on `node` is held: our own session on an earlier address
  // of the same server, or another run (Refusal).
  std::string AlreadyHeld(const context::Context& ctx, mysql::PooledConn& session, const std::string& node);
  std::string Refusal(const context::Context& ctx, mysql::PooledConn& session, const std::string& node,
                      const std::string& name);

  std::string database_, bank_;
  BankClaim claim_;
  // The lock's names in the order they are taken; the first says whether the server takes user locks.
  std::vector<std::string> names_;
  std::string lockName_;  // the one messages name: the bank's, or the share's index
  std::vector<Held> held_;
  std::mutex mu_;
  bool suspected_ = false;  // and the gate held for it
};

// Takes the lock for `claim` on every node, without waiting. A node where another session holds it
// ends the attempt with "another run of this driver holds test.accounts (session 42 on
// 127.0.0.1:3306, since 12:01:07, ...)" (or names the share that stands against the claim), and
// what was taken is released. A node that refuses user locks (the server's
// error) is warned about through the context's logger, as is one that cannot be reached while
// another node can; when no node can be reached the error is the first node's, wrapped
// "node <name>: ...".
errors::Result<std::unique_ptr<BankLock>> TakeBankLock(const context::Context& ctx, std::string_view database,
                                                       std::vector<LockNode> nodes, const BankClaim& claim = {});

// In the error of TakeBankLock when no node could be reached (as opposed to a lock held elsewhere).
struct BankLockUnreachable {};

}  // namespace transfer
