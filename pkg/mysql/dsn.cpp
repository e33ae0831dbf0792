#include "pkg/mysql/dsn.h"

#include <charconv>

#include <fmt/format.h>

#include "pkg/mysql/duration.h"

namespace mysql {
namespace {

constexpr std::string_view kForm = "user:password@tcp(host:port)/database";

errors::Error Invalid(std::string_view why) {
  // Never echo the text itself: wherever parsing went wrong, it may hold the password.
  return errors::Errorf("invalid DSN: {} (expected the form {})", why, kForm);
}

errors::Error ParseAddress(std::string_view addr, DSN& dsn) {
  std::string_view host = addr, port;
  if (addr.starts_with('[')) {
    const size_t end = addr.find(']');
    if (end == std::string_view::npos) return Invalid("unterminated \"[\" in the address");
    host = addr.substr(1, end - 1);
    std::string_view rest = addr.substr(end + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Invalid("unexpected text after \"]\" in the address");
      port = rest.substr(1);
      if (port.empty()) return Invalid("empty port");
    }
  } else if (const size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (port.empty()) return Invalid("empty port");
    if (host.find(':') != std::string_view::npos) {
      return Invalid("IPv6 addresses need brackets, as in tcp([::1]:3306)");
    }
  }
  if (host.empty()) return Invalid("empty host");
  dsn.host = std::string(host);
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return errors::Errorf("invalid DSN: bad port {:?}", port);
    }
    dsn.port = static_cast<uint16_t>(value);
  }
  return {};
}

errors::Error ParseTimeout(std::string_view key, std::string_view value,
                           std::chrono::milliseconds& out) {
  auto d = ParseDuration(value);
  if (!d) return errors::Wrapf(d.error(), "invalid DSN: parameter {}: {}", key, d.error());
  if (d->count() < 0) return errors::Errorf("invalid DSN: parameter {}: negative duration", key);
  out = std::chrono::ceil<std::chrono::milliseconds>(*d);
  return {};
}

errors::Error ParseParams(std::string_view params, DSN& dsn) {
  while (!params.empty()) {
    const size_t amp = params.find('&');
    std::string_view kv = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    const size_t eq = kv.find('=');
    if (kv.empty() || eq == std::string_view::npos || eq == 0) {
      return errors::Errorf("invalid DSN: parameter {:?} is not key=value", kv);
    }
    std::string_view key = kv.substr(0, eq), value = kv.substr(eq + 1);
    errors::Error err;
    if (key == "timeout") {
      err = ParseTimeout(key, value, dsn.timeout);
    } else if (key == "readTimeout") {
      err = ParseTimeout(key, value, dsn.readTimeout);
    } else if (key == "writeTimeout") {
      err = ParseTimeout(key, value, dsn.writeTimeout);
    } else if (key == "tls") {
      if (value == "true") {
        dsn.tls = DSN::TLS::kVerify;
      } else if (value == "false") {
        dsn.tls = DSN::TLS::kOff;
      } else if (value == "skip-verify") {
        dsn.tls = DSN::TLS::kSkipVerify;
      } else {
        err = errors::Errorf("invalid DSN: parameter tls: {:?} is not true, false or skip-verify",
                             value);
      }
    } else {
      err = errors::Errorf("invalid DSN: unknown parameter {:?}", key);
    }
    if (err) return err;
  }
  return {};
}

}  // namespace

errors::Result<DSN> ParseDSN(std::string_view text) {
  DSN dsn;
  // The address ends at the last ')': the password comes earlier and parameters never hold one.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return errors::Fail(Invalid("missing the address"));
  if (close + 1 >= text.size() || text[close + 1] != '/') {
    return errors::Fail(Invalid("missing \"/\" after the address"));
  }

  // The address starts at the last "@tcp(" or "@unix(" before it: a password may hold '@'.
  size_t at = std::string_view::npos, open = 0;
  for (size_t p = text.rfind('@', close); p != std::string_view::npos;
       p = p == 0 ? std::string_view::npos : text.rfind('@', p - 1)) {
    std::string_view rest = text.substr(p + 1, close - p - 1);
    if (rest.starts_with("tcp(")) {
      dsn.network = DSN::Network::kTCP;
      open = p + 4;
    } else if (rest.starts_with("unix(")) {
      dsn.network = DSN::Network::kUnix;
      open = p + 5;
    } else {
      continue;
    }
    at = p;
    break;
  }
  if (at == std::string_view::npos) {
    return errors::Fail(Invalid("missing \"@tcp(...)\" or \"@unix(...)\""));
  }

  std::string_view userinfo = text.substr(0, at);
  const size_t colon = userinfo.find(':');
  dsn.user = std::string(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) dsn.password = std::string(userinfo.substr(colon + 1));

  std::string_view addr = text.substr(open + 1, close - open - 1);
  if (dsn.network == DSN::Network::kTCP) {
    if (auto err = ParseAddress(addr, dsn)) return errors::Fail(err);
  } else {
    if (addr.empty()) return errors::Fail(Invalid("empty socket path"));
    dsn.socketPath = std::string(addr);
  }

  std::string_view tail = text.substr(close + 2);
  const size_t q = tail.find('?');
  dsn.database = std::string(tail.substr(0, q));
  if (dsn.database.find('/') != std::string::npos) {
    return errors::Fail(errors::New("invalid DSN: the database name holds a \"/\""));
  }
  if (q != std::string_view::npos) {
    if (auto err = ParseParams(tail.substr(q + 1), dsn)) return errors::Fail(err);
  }
  return dsn;
}

std::string DSN::Redacted() const {
  std::string out = user;
  if (!password.empty()) out += ":***";
  if (network == Network::kTCP) {
    const bool v6 = host.find(':') != std::string::npos;
    out += fmt::format("@tcp({}{}{}:{})/{}", v6 ? "[" : "", host, v6 ? "]" : "", port, database);
  } else {
    out += fmt::format("@unix({})/{}", socketPath, database);
  }
  return out;
}

}  // namespace mysql
