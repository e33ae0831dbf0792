// A dbsim server for one end-to-end case, started through scripts/dbsim.sh on free loopback ports
// and stopped when the object goes away. Each object owns its own folder and servers, so cases
// and rows may run side by side on separate threads.
#pragma once

#include <string>
#include <vector>

namespace e2e {

class DbSim {
 public:
  // `options`: dbsim options beyond the ports; a replica and a downstream copy are always served.
  explicit DbSim(const std::vector<std::string>& options);
  ~DbSim();
  DbSim(const DbSim&) = delete;
  DbSim& operator=(const DbSim&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  std::string DSN() const { return Dsn(port_); }
  std::string ReplicaDSN() const { return Dsn(replicaPort_); }
  std::string DownstreamDSN() const { return Dsn(downstreamPort_); }
  const std::string& password() const { return password_; }
  // Crashes the primary and restarts it (dbsim.sh crash); false when the script refused.
  bool Crash() const;

 private:
  std::string Dsn(int port) const;

  std::string dir_;
  std::string password_;
  std::string error_;
  int port_ = 0;
  int replicaPort_ = 0;
  int downstreamPort_ = 0;
};

}  // namespace e2e
