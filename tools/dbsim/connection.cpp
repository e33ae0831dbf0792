#include "tools/dbsim/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <random>

#include "tools/dbsim/logline.h"
#include "tools/dbsim/protocol.h"
#include "tools/dbsim/sql_error.h"

namespace dbsim {
namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

enum Command : uint8_t {
  kComQuit = 0x01,
  kComInitDb = 0x02,
  kComQuery = 0x03,
  kComPing = 0x0e,
  kComResetConnection = 0x1f,
};

std::string NewScramble() {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> byte(33, 126);
  std::string s(20, '\0');
  for (char& c : s) c = static_cast<char>(byte(rng));
  return s;
}

// The client's address as the process list shows it: "127.0.0.1:51234".
std::string PeerName(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  char ip[INET_ADDRSTRLEN] = "";
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET ||
      inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip) == nullptr) {
    return "localhost";
  }
  return fmt::format("{}:{}", ip, ntohs(addr.sin_port));
}

// The connection id goes in the greeting: a client knows its session's id from it (what KILL and
// the process list name) without a statement.
bool Authenticate(PacketConn& pc, uint64_t conn_id, const ConnContext& ctx, std::string* db, std::string* user) {
  const std::string salt = NewScramble();
  if (pc.Write(proto::Handshake(static_cast<uint32_t>(conn_id), salt, ctx.env.server_version))) return false;
  auto pkt = pc.Read(kHandshakeTimeout);
  if (!pkt) return false;
  auto resp = proto::ParseHandshakeResponse(*pkt);
  if (!resp) {
    (void)pc.Write(proto::Err(1043, "08S01", "Bad handshake"));
    return false;
  }
  std::string auth = resp->auth;
  if (!resp->plugin.empty() && resp->plugin != proto::kNativePlugin) {
    // The client started with another method; ask it for the native one.
    if (pc.Write(proto::AuthSwitchRequest(proto::kNativePlugin, salt))) return false;
    auto again = pc.Read(kHandshakeTimeout);
    if (!again) return false;
    auth = *again;
  }
  const bool user_ok = resp->user == ctx.user;
  const bool pass_ok = proto::VerifyNativeAuth(ctx.password, salt, auth);
  if (!user_ok || !pass_ok) {
    Logf("access denied for user '{}'", resp->user.substr(0, 64));
    (void)pc.Write(proto::Err(code::kAccessDenied, "28000",
                              fmt::format("Access denied for user '{}'@'127.0.0.1' (using password: {})",
                                          resp->user.substr(0, 64), auth.empty() ? "NO" : "YES")));
    return false;
  }
  *db = resp->db;
  *user = resp->user;
  return !pc.Write(proto::Ok(0, proto::kStatusAutocommit));
}

errors::Error SendReply(PacketConn& pc, const errors::Result<Reply>& r, uint16_t status) {
  if (!r) {
    const SqlError e = SqlErrorOf(r.error());
    return pc.Write(proto::Err(e.code, e.state, r.error().Message()));
  }
  if (!r->has_rows) return pc.Write(proto::Ok(r->affected, status));
  return pc.WriteAll(proto::ResultSetPackets(r->rows, status));
}

}  // namespace

void ServeConnection(const std::shared_ptr<PacketConn>& conn, uint64_t conn_id, const ConnContext& ctx) {
  PacketConn& pc = *conn;
  std::string db, user;
  if (!Authenticate(pc, conn_id, ctx, &db, &user)) return;
  // KILL shuts the socket: a statement waiting in the server sees its client gone and ends, and
  // the next read ends the session. The connection is held by the kill, which may come late.
  std::optional<ProcessList::Entry> listed;
  if (ctx.env.processes != nullptr) {
    listed.emplace(*ctx.env.processes, conn_id, user, PeerName(pc.fd()),
                   [weak = std::weak_ptr<PacketConn>(conn)] {
                     if (auto c = weak.lock()) c->Shutdown();
                   });
    listed->SetDb(db);
  }
  Session session(ctx.env, conn_id, db);
  auto alive = [&pc] { return !pc.PeerClosed(); };
  for (;;) {
    pc.ResetSeq();
    auto pkt = pc.Read();
    if (!pkt || pkt->empty()) return;
    const uint8_t cmd = static_cast<uint8_t>((*pkt)[0]);
    const std::string_view body = std::string_view(*pkt).substr(1);
    errors::Error e;
    switch (cmd) {
      case kComQuit:
        return;
      case kComInitDb:
        session.UseDb(std::string(body));
        if (listed) listed->SetDb(std::string(body));
        e = pc.Write(proto::Ok(0, session.StatusFlags()));
        break;
      case kComQuery: {
        if (listed) listed->SetInfo(body);
        auto r = session.Execute(body, alive);
        if (listed) listed->SetInfo(std::nullopt);
        e = SendReply(pc, r, session.StatusFlags());
        break;
      }
      case kComPing:
        e = pc.Write(proto::Ok(0, session.StatusFlags()));
        break;
      case kComResetConnection:
        session.Reset();
        e = pc.Write(proto::Ok(0, session.StatusFlags()));
        break;
      default:
        e = pc.Write(proto::Err(code::kUnknownCom, "08S01", "Unknown command"));
        break;
    }
    if (e) return;
  }
}

}  // namespace dbsim
