#include "pkg/transfer/run/metrics_addr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "pkg/mysql/dsn.h"

namespace transfer {
namespace {

constexpr std::string_view kLoopback = "127.0.0.1";
constexpr unsigned long kMaxPort = 65535;

// A DSN written where the address goes is repeated masked.
errors::Error BadAddr(std::string_view addr, std::string_view why) {
  return errors::Errorf(
      "metrics_addr {:?}: {}; expected host:port, :port or [IPv6]:port with a port from 0 to 65535, "
      "as in 127.0.0.1:9464",
      mysql::ShownValue(addr), why);
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Host names as DNS spells them; a name whose last label is all digits is a mistyped IPv4 address.
bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::string_view last;
  for (size_t start = 0; start <= host.size();) {
    const size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    const bool ok = !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
                    std::all_of(label.begin(), label.end(),
                                [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
    if (!ok) return false;
    last = label;
    start = dot + 1;
  }
  return !AllDigits(last);
}

// The canonical text of an address of `family`, or empty when `text` is none.
std::string CanonicalIp(int family, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return "";  // inet_pton would stop there
  unsigned char bytes[16];
  char out[INET6_ADDRSTRLEN];
  const std::string s(text);
  if (inet_pton(family, s.c_str(), bytes) != 1 || inet_ntop(family, bytes, out, sizeof out) == nullptr) return "";
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string MetricsAddr::Text() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

errors::Result<MetricsAddr> ParseMetricsAddr(std::string_view addr) {
  MetricsAddr out;
  std::string_view rest;
  if (addr.starts_with('[')) {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return errors::Fail(BadAddr(addr, "no closing ]"));
    out.host = CanonicalIp(AF_INET6, addr.substr(1, close - 1));
    if (out.host.empty()) return errors::Fail(BadAddr(addr, "not an IPv6 address in the brackets"));
    rest = addr.substr(close + 1);
    if (!rest.starts_with(':')) return errors::Fail(BadAddr(addr, "no port"));
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return errors::Fail(BadAddr(addr, "no port"));
    const std::string_view host = addr.substr(0, colon);
    rest = addr.substr(colon);
    if (host.find(':') != std::string_view::npos && !CanonicalIp(AF_INET6, host).empty()) {
      return errors::Fail(BadAddr(addr, "an IPv6 address goes in brackets, as in [::1]:9464"));
    }
    if (host.empty() || Lower(host) == "localhost") {
      out.host = kLoopback;
    } else if (IsHostName(host)) {
      out.host = Lower(host);
      out.isName = true;
    } else {
      out.host = CanonicalIp(AF_INET, host);
      if (out.host.empty()) return errors::Fail(BadAddr(addr, "the host is neither an IPv4 address nor a host name"));
    }
  }
  const std::string_view port = rest.substr(1);
  if (port.empty()) return errors::Fail(BadAddr(addr, "no port"));
  if (!AllDigits(port)) return errors::Fail(BadAddr(addr, "the port is not a number"));
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > kMaxPort) {
    return errors::Fail(BadAddr(addr, "the port is out of range"));
  }
  out.port = static_cast<uint16_t>(value);
  return out;
}

errors::Result<std::string> NormalizeMetricsAddr(std::string_view addr) {
  errors::Result<MetricsAddr> parsed = ParseMetricsAddr(addr);
  if (!parsed) return errors::Fail(parsed.error());
  return parsed->Text();
}

}  // namespace transfer
