#include "tools/dbsim/connection.h"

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

bool Authenticate(PacketConn& pc, const ConnContext& ctx, std::string* db) {
  const std::string salt = NewScramble();
  if (pc.Write(proto::Handshake(0, salt, ctx.env.server_version))) return false;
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

void ServeConnection(PacketConn& pc, uint64_t conn_id, const ConnContext& ctx) {
  std::string db;
  if (!Authenticate(pc, ctx, &db)) return;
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
        e = pc.Write(proto::Ok(0, session.StatusFlags()));
        break;
      case kComQuery: {
        auto r = session.Execute(body, alive);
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
