// Serves one client connection: the handshake with mysql_native_password, then commands
// (COM_QUERY, COM_PING, COM_QUIT, COM_INIT_DB, COM_RESET_CONNECTION) until the client leaves,
// the connection breaks or the server stops. A malformed packet closes this connection only.
//
// Runs on the connection's own thread; everything it shares is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/dbsim/packet_io.h"
#include "tools/dbsim/session.h"

namespace dbsim {

struct ConnContext {
  SessionEnv env;
  std::string user;
  std::string password;
};

// Lists the session in ctx.env.processes while it lasts (KILL ends it through `pc`).
void ServeConnection(const std::shared_ptr<PacketConn>& pc, uint64_t conn_id, const ConnContext& ctx);

}  // namespace dbsim
