#include "tools/dbsim/protocol.h"

#include "tools/dbsim/sha1.h"
#include "tools/dbsim/wire.h"

namespace dbsim::proto {
namespace {

constexpr uint8_t kCharsetUtf8mb4 = 45;
constexpr uint8_t kTypeLongLong = 0x08;
constexpr uint8_t kTypeVarString = 0xfd;
constexpr uint8_t kCharsetBinary = 63;

}  // namespace

std::string Handshake(uint32_t conn_id, std::string_view scramble, std::string_view version) {
  Writer w;
  w.U8(10);
  w.NulStr(version);
  w.U32(conn_id);
  w.Raw(scramble.substr(0, 8));
  w.U8(0);
  w.U16(kServerCaps & 0xffff);
  w.U8(kCharsetUtf8mb4);
  w.U16(kStatusAutocommit);
  w.U16(kServerCaps >> 16);
  w.U8(static_cast<uint8_t>(scramble.size() + 1));
  w.Zeros(10);
  w.Raw(scramble.substr(8));
  w.U8(0);
  w.NulStr(kNativePlugin);
  return w.Take();
}

errors::Result<HandshakeResponse> ParseHandshakeResponse(std::string_view payload) {
  Reader r(payload);
  HandshakeResponse out;
  auto caps = r.U32();
  if (!caps) return errors::Fail(errors::New("short handshake response"));
  out.caps = *caps;
  if (!(out.caps & kProtocol41)) return errors::Fail(errors::New("client lacks protocol 4.1"));
  if (out.caps & kSsl) return errors::Fail(errors::New("client asks for TLS, which is not offered"));
  if (!r.Skip(4 + 1 + 23)) return errors::Fail(errors::New("short handshake response"));
  auto user = r.NulStr();
  if (!user) return errors::Fail(errors::New("malformed user name"));
  out.user = *user;
  std::optional<std::string_view> auth;
  if (out.caps & kPluginAuthLenencData) {
    auth = r.LenEncStr();
  } else if (out.caps & kSecureConnection) {
    auto n = r.U8();
    if (n) auth = r.Bytes(*n);
  } else {
    auth = r.NulStr();
  }
  if (!auth) return errors::Fail(errors::New("malformed auth response"));
  out.auth = *auth;
  if ((out.caps & kConnectWithDb) && r.remaining() > 0) {
    auto db = r.NulStr();
    if (!db) return errors::Fail(errors::New("malformed database name"));
    out.db = *db;
  }
  if ((out.caps & kPluginAuth) && r.remaining() > 0) {
    auto plugin = r.NulStr();
    out.plugin = plugin ? std::string(*plugin) : std::string(r.Rest());
  }
  return out;
}

std::string NativeAuthResponse(std::string_view password, std::string_view salt) {
  if (password.empty()) return {};
  const Sha1Digest h1 = Sha1(password);
  const Sha1Digest h2 = Sha1(std::string_view(reinterpret_cast<const char*>(h1.data()), h1.size()));
  std::string mix(salt);
  mix.append(reinterpret_cast<const char*>(h2.data()), h2.size());
  const Sha1Digest h3 = Sha1(mix);
  std::string out(20, '\0');
  for (size_t i = 0; i < 20; ++i) out[i] = static_cast<char>(h1[i] ^ h3[i]);
  return out;
}

bool VerifyNativeAuth(std::string_view password, std::string_view salt, std::string_view response) {
  const std::string want = NativeAuthResponse(password, salt);
  if (want.size() != response.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>(want[i] ^ response[i]);
  return diff == 0;
}

std::string AuthSwitchRequest(std::string_view plugin, std::string_view salt) {
  Writer w;
  w.U8(0xfe);
  w.NulStr(plugin);
  w.Raw(salt);
  w.U8(0);
  return w.Take();
}

std::string Ok(uint64_t affected, uint16_t status) {
  Writer w;
  w.U8(0x00);
  w.LenEncInt(affected);
  w.LenEncInt(0);
  w.U16(status);
  w.U16(0);
  return w.Take();
}

std::string Err(uint16_t code, std::string_view state, std::string_view message) {
  Writer w;
  w.U8(0xff);
  w.U16(code);
  w.U8('#');
  std::string st(state.substr(0, 5));
  st.resize(5, '0');
  w.Raw(st);
  w.Raw(message);
  return w.Take();
}

std::string Eof(uint16_t status) {
  Writer w;
  w.U8(0xfe);
  w.U16(0);
  w.U16(status);
  return w.Take();
}

std::vector<std::string> ResultSetPackets(const ResultSet& rs, uint16_t status) {
  std::vector<std::string> out;
  Writer count;
  count.LenEncInt(rs.columns.size());
  out.push_back(count.Take());
  for (const Column& c : rs.columns) {
    Writer w;
    w.LenEncStr("def");
    w.LenEncStr("");
    w.LenEncStr("");
    w.LenEncStr("");
    w.LenEncStr(c.name);
    w.LenEncStr(c.name);
    w.U8(0x0c);
    w.U16(c.numeric ? kCharsetBinary : kCharsetUtf8mb4);
    w.U32(c.numeric ? 20 : 1024);
    w.U8(c.numeric ? kTypeLongLong : kTypeVarString);
    w.U16(c.numeric ? 0x0020 /* BINARY */ : 0);
    w.U8(0);
    w.U16(0);
    out.push_back(w.Take());
  }
  out.push_back(Eof(status));
  for (const auto& row : rs.rows) {
    Writer w;
    for (const Cell& cell : row) {
      if (cell) {
        w.LenEncStr(*cell);
      } else {
        w.U8(0xfb);
      }
    }
    out.push_back(w.Take());
  }
  out.push_back(Eof(status));
  return out;
}

}  // namespace dbsim::proto
