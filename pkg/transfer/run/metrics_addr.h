// The address the metrics endpoint listens on, checked before anything starts. What the user
// writes goes to the web server as its list of ports, where a comma adds a port and a trailing
// "s" asks for TLS; only the forms below get through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace transfer {

struct MetricsAddr {
  std::string host;  // a canonical IPv4 or IPv6 address (no brackets), or a lower-case host name
  bool isName = false;
  uint16_t port = 0;  // 0: a free port

  // "127.0.0.1:9464", "[::1]:9464", "metrics.internal:9464".
  std::string Text() const;
};

// "host:port" with an IPv4 address or a host name, ":port" (127.0.0.1: loopback unless the user
// names another address), "[IPv6]:port"; "localhost" is 127.0.0.1. A port is 0 to 65535. Anything
// else is an error whose text names the value and the expected form.
errors::Result<MetricsAddr> ParseMetricsAddr(std::string_view addr);

// The canonical text of the address: ParseMetricsAddr(addr)->Text().
errors::Result<std::string> NormalizeMetricsAddr(std::string_view addr);

}  // namespace transfer
