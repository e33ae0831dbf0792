// The nodes a run reaches, each with its name and its pool, and what each node promised about
// causality: a check that found an account below an acknowledged commit reads it again on the node
// that acknowledged it, and says whether the node it read had promised to wait for the others'
// commits (Galera's wsrep_sync_wait).
//
// Thread-safety: the node list is fixed once assembled. Causality is written by the set-up of every
// new session, on any thread, and read by checks, under a lock of its own (taken once per session).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/core/connector.h"

namespace transfer {

// What the sessions of each node show of their causality setting.
class Causality {
 public:
  struct Setting {
    bool known = false;    // a session of the node has answered
    bool galera = false;   // it replicates with Galera (wsrep_on)
    int64_t syncWait = 0;  // @@wsrep_sync_wait of its newest session
    Clock::WallTime since{};  // the first session that showed it so
    bool changed = false;  // an earlier session showed another setting: the node came back without it
  };

  explicit Causality(int nodes);

  // A new session of `node` shows `syncWait` (on a Galera node) at `now`. True when reads there now
  // stop waiting for causality, where they did not already: the one warning each such change is due.
  bool Observe(int node, bool galera, int64_t syncWait, Clock::WallTime now);
  Setting Get(int node) const;

  // Whether a read on a node with `s` waits for every commit the cluster acknowledged before it.
  static bool Waits(const Setting& s) { return !s.known || !s.galera || (s.syncWait & 1) != 0; }
  // "node 127.0.0.1:3308 has wsrep_sync_wait = 0 since it came back at 12:01:07"; "" when reads there
  // wait (or nothing is known).
  std::string Describe(int node, const std::string& name) const;

 private:
  mutable std::mutex mu_;
  std::vector<Setting> nodes_;
};

struct ClusterNode {
  std::string name;  // "host:port"; "" for a single server
  std::shared_ptr<Connector> connector;
};

struct Cluster {
  std::vector<ClusterNode> nodes;  // by Services::node
  // What each node's sessions showed, with causal_reads; else null.
  std::shared_ptr<Causality> causality;

  // The node's name, "" for a single server or a node out of range.
  std::string Name(int node) const {
    return node >= 0 && static_cast<size_t>(node) < nodes.size() ? nodes[static_cast<size_t>(node)].name : "";
  }
};

// "node 127.0.0.1:3306", or "the server" for a single server.
inline std::string NodeWords(const std::string& name) { return name.empty() ? "the server" : "node " + name; }

}  // namespace transfer
