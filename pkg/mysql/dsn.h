// Data source names in the text form users know from MySQL clients:
//   <user>[:<password>]@tcp(<host>[:<port>])/<database>[?<key>=<value>&...]
//   <user>[:<password>]@tcp(<host1>:<port1>,<host2>:<port2>,...)/<database>[?...]  (the nodes of a cluster)
//   <user>[:<password>]@unix(<socket path>)/<database>[?...]
// Users paste DSNs from their applications, so the parameters those carry are understood:
// - honoured: timeout, readTimeout, writeTimeout (durations such as "5s", "500ms"; "0" = none),
//   tls (true, false, skip-verify), charset (a comma list: the first one the client library
//   can talk in; big5, cp932, gb18030, gbk and sjis are refused, since the second byte of their
//   characters may be a backslash), collation (judged by the character set it belongs to),
//   maxAllowedPacket (bytes; 0 = the library's default), clientFoundRows,
//   allowCleartextPasswords, allowNativePasswords and autocommit when true (their defaults),
//   haMode (loadbalance, sequential: how the nodes of a multi-address DSN are used, after the HA
//   modes of the MariaDB and MySQL connectors' multi-host URLs), and batchStatements (ours: see
//   Conn::BatchArgs);
// - ignored, and listed in `ignored` so that the caller can say so once: parameters that shape
//   values or statements on the application's side and mean nothing to this client (see
//   kIgnoredParams);
// - refused: an unknown key (more likely a typo than a wish), allowNativePasswords=false and
//   autocommit=false (neither can be honoured: the client cannot turn native authentication off,
//   and its transactions need autocommit), and values that are not what the key takes.
// Values are taken as written, without URL decoding: every honoured one is a plain word.
//
// Pure functions; thread-safe. Error texts never contain the password.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace mysql {

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{5000};
inline constexpr std::string_view kDefaultCharset = "utf8mb4";
// The server's own ceiling for max_allowed_packet.
inline constexpr uint64_t kMaxAllowedPacketLimit = uint64_t{1} << 30;

// Accepted and without effect here: conversions, statement preparation and connection checks
// that this client does its own way (it always binds on the client, checks idle sessions before
// reuse, returns texts, sends several statements in one packet only for its own batches, see
// batchStatements, and never reads local files).
inline constexpr std::string_view kIgnoredParams[] = {
    "allowAllFiles",    "allowFallbackToPlaintext", "allowOldPasswords", "checkConnLiveness",
    "columnsWithAlias", "compress",                 "connectionAttributes", "interpolateParams",
    "loc",              "multiStatements",          "parseTime",         "rejectReadOnly",
    "serverPubKey",     "strict",                   "timeTruncate",
};

struct DSN {
  enum class Network { kTCP, kUnix };
  enum class TLS { kOff, kVerify, kSkipVerify };
  // kLoadBalance: the caller spreads its sessions over every node (a multi-primary cluster); each
  // session goes to the first node that answers. kSequential: every session goes to one node that
  // answers and takes writes (@@read_only = 0), the next such node when it fails (a primary and
  // its read-only replicas; see SequentialChoice).
  enum class HaMode { kLoadBalance, kSequential };

  std::string user;
  std::string password;
  Network network = Network::kTCP;
  std::string host;        // TCP: host name or address, IPv6 without brackets; the first node
  uint16_t port = 3306;    // TCP only; the first node's
  std::string socketPath;  // unix only
  std::string database;    // empty: no default database
  std::chrono::milliseconds timeout = kDefaultConnectTimeout;  // connect; 0: none
  std::chrono::milliseconds readTimeout{0};                    // 0: none
  std::chrono::milliseconds writeTimeout{0};                   // 0: none
  TLS tls = TLS::kOff;
  std::string charset{kDefaultCharset};  // known to the client library
  std::string collation;                 // empty: the charset's default; a checked identifier
  uint64_t maxAllowedPacket = 0;         // 0: the library's default
  bool clientFoundRows = false;          // affected rows count matched rows, changed or not
  // Statements that need no answer in between go to the server in one packet (the protocol's
  // multi-statements); off, every statement is a packet and a round trip of its own.
  bool batchStatements = false;
  std::optional<bool> cleartextPasswords;  // unset: the library's default
  HaMode haMode = HaMode::kLoadBalance;
  std::vector<std::string> ignored;        // parameter names in the order given, each once

  // TCP: every address named, in order, the first being host and port; a session goes to the
  // first one that answers. Empty for a unix socket.
  struct Endpoint {
    std::string host;
    uint16_t port = 3306;
    bool operator==(const Endpoint&) const = default;
  };
  std::vector<Endpoint> endpoints;

  // The same source with node i's address alone.
  DSN ForEndpoint(size_t i) const;
  // "host:port" of node i, IPv6 in brackets.
  std::string EndpointName(size_t i) const;
};

// The most addresses one DSN may name.
inline constexpr size_t kMaxEndpoints = 64;

errors::Result<DSN> ParseDSN(std::string_view text);

// The text that stands for a hidden password.
inline constexpr std::string_view kPasswordMask = "****";

// The DSN text with its password replaced by kPasswordMask, for anything a person sees. Works on
// any text, well-formed or not: the password runs from the first ':' to the last "@tcp(" or
// "@unix(", where ParseDSN starts the address; without one, where the password ends cannot be told
// ('@' and ':' may be in it), so everything after the first ':' is hidden. Text with no ':' has no
// password and comes back unchanged, and so does an empty password.
std::string MaskDSN(std::string_view text);

// MaskDSN for a text that should be no DSN (a path, an address, any other value) but may be one
// given in the wrong place: a text that holds a DSN's address ("@tcp(", "@unix(") or starts like
// one ("user:password@", a ':' before the first '@'). Any other text holds no password and comes
// back unchanged, so that a path, "host:port" or "SET @@time_zone = '+00:00'" keeps what follows its
// colon.
std::string MaskIfDSN(std::string_view text);

// The most bytes of a value repeated whole in the configuration's echo, the report or an error.
inline constexpr size_t kShownValueLimit = 512;

// A value as a person is shown it: MaskIfDSN, then cut at kShownValueLimit bytes (text::Cut).
// Masked first, so that a cut never leaves a password without the address that marks its end.
std::string ShownValue(std::string_view text);
// A DSN as a person is shown it: MaskDSN, then cut as ShownValue does.
std::string ShownDSN(std::string_view text);

}  // namespace mysql
