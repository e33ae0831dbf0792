// The messages of the MySQL client/server protocol that this server speaks: handshake v10 with
// mysql_native_password, the client's handshake response, OK / ERR / EOF and text result sets.
//
// Pure encoding and decoding functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "tools/dbsim/result_set.h"

namespace dbsim::proto {

inline constexpr uint32_t kLongPassword = 0x1;
inline constexpr uint32_t kFoundRows = 0x2;
inline constexpr uint32_t kLongFlag = 0x4;
inline constexpr uint32_t kConnectWithDb = 0x8;
inline constexpr uint32_t kProtocol41 = 0x200;
inline constexpr uint32_t kSsl = 0x800;
inline constexpr uint32_t kTransactions = 0x2000;
inline constexpr uint32_t kSecureConnection = 0x8000;
inline constexpr uint32_t kMultiResults = 0x20000;
inline constexpr uint32_t kPluginAuth = 0x80000;
inline constexpr uint32_t kConnectAttrs = 0x100000;
inline constexpr uint32_t kPluginAuthLenencData = 0x200000;

// What the server offers. No TLS, no multi-statements, no deprecated-EOF mode.
inline constexpr uint32_t kServerCaps = kLongPassword | kFoundRows | kLongFlag | kConnectWithDb |
                                        kProtocol41 | kTransactions | kSecureConnection |
                                        kMultiResults | kPluginAuth | kPluginAuthLenencData;

inline constexpr uint16_t kStatusInTrans = 0x1;
inline constexpr uint16_t kStatusAutocommit = 0x2;

inline constexpr std::string_view kNativePlugin = "mysql_native_password";

std::string Handshake(uint32_t conn_id, std::string_view scramble, std::string_view version);

struct HandshakeResponse {
  uint32_t caps = 0;
  std::string user;
  std::string auth;
  std::string db;
  std::string plugin;
};
errors::Result<HandshakeResponse> ParseHandshakeResponse(std::string_view payload);

// The 20 bytes a client sends for `password` and the server's `salt` (empty for no password).
std::string NativeAuthResponse(std::string_view password, std::string_view salt);
// Constant-time check of a client's answer.
bool VerifyNativeAuth(std::string_view password, std::string_view salt, std::string_view response);

std::string AuthSwitchRequest(std::string_view plugin, std::string_view salt);
std::string Ok(uint64_t affected, uint16_t status);
std::string Err(uint16_t code, std::string_view state, std::string_view message);
std::string Eof(uint16_t status);
// The packets of a text result set, in order, ending with the closing EOF.
std::vector<std::string> ResultSetPackets(const ResultSet& rs, uint16_t status);

}  // namespace dbsim::proto
