// Data source names in the text form users know from MySQL clients:
//   <user>[:<password>]@tcp(<host>[:<port>])/<database>[?<key>=<value>&...]
//   <user>[:<password>]@unix(<socket path>)/<database>[?...]
// Parameters: timeout, readTimeout, writeTimeout (durations such as "5s", "500ms"; "0" = none) and
// tls (true, false, skip-verify). Anything else is refused, so that a typo is not silently ignored.
//
// Pure functions; thread-safe. Error texts never contain the password.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace mysql {

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{5000};

struct DSN {
  enum class Network { kTCP, kUnix };
  enum class TLS { kOff, kVerify, kSkipVerify };

  std::string user;
  std::string password;
  Network network = Network::kTCP;
  std::string host;        // TCP: host name or address, IPv6 without brackets
  uint16_t port = 3306;    // TCP only
  std::string socketPath;  // unix only
  std::string database;    // empty: no default database
  std::chrono::milliseconds timeout = kDefaultConnectTimeout;  // connect; 0: none
  std::chrono::milliseconds readTimeout{0};                    // 0: none
  std::chrono::milliseconds writeTimeout{0};                   // 0: none
  TLS tls = TLS::kOff;

  // The DSN with the password replaced by "***", for messages and logs.
  std::string Redacted() const;
};

errors::Result<DSN> ParseDSN(std::string_view text);

}  // namespace mysql
