#include "pkg/mysql/dsn.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <mysql.h>

#include "pkg/duration/duration.h"
#include "pkg/text/cut.h"
#include "pkg/text/edit_distance.h"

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
  auto d = duration::Parse(value);
  if (!d) return errors::Wrapf(d.error(), "invalid DSN: parameter {}: {}", key, d.error());
  if (d->count() < 0) return errors::Errorf("invalid DSN: parameter {}: negative duration", key);
  out = std::chrono::ceil<std::chrono::milliseconds>(*d);
  return {};
}

// Names that reach statement text (SET NAMES) must be plain words: checked, never quoted.
bool IsIdentifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// The words Go-style clients take for booleans, so that pasted DSNs read the same here.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

errors::Error ParseBoolParam(std::string_view key, std::string_view value, bool& out) {
  auto b = ParseBool(value);
  if (!b) return errors::Errorf("invalid DSN: parameter {}: {:?} is not true or false", key, value);
  out = *b;
  return {};
}

// A parameter that names one of a few choices; `choices` is how the error lists them.
template <class E>
errors::Error ParseChoiceParam(std::string_view key, std::string_view value,
                               std::initializer_list<std::pair<std::string_view, std::type_identity_t<E>>> names,
                               std::string_view choices, E& out) {
  for (const auto& [name, choice] : names) {
    if (value == name) {
      out = choice;
      return {};
    }
  }
  return errors::Errorf("invalid DSN: parameter {}: {:?} is not {}", key, value, choices);
}

// A character set the client library knows and can talk in: ucs2, utf16 and utf32 cannot be a
// session's client character set.
bool UsableCharset(const std::string& name) {
  const MARIADB_CHARSET_INFO* cs = mariadb_get_charset_by_name(name.c_str());
  return cs != nullptr && cs->char_minlen <= 1;
}

// Character sets in which a character's second byte may be 0x5C, a backslash: a literal escaped
// without the session (EscapeText) could then be cut short.
constexpr std::string_view kBackslashInMultibyte[] = {"big5", "cp932", "gb18030", "gbk", "sjis"};

bool BackslashInMultibyte(std::string_view name) {
  return std::ranges::find(kBackslashInMultibyte, name) != std::end(kBackslashInMultibyte);
}

errors::Error UnsafeCharset(std::string_view key, std::string_view why) {
  return errors::Errorf("invalid DSN: parameter {}: {} cannot be used safely: its characters may end in a backslash "
                        "byte, which literals escaped on the client do not expect",
                        key, why);
}

// The character set a collation belongs to: the client library's own table, else the longest part
// before a '_' that names a character set (a collation newer than the library, such as
// "utf8mb4_uca1400_ai_ci"). Empty when neither knows it: the server then judges it.
std::string CollationCharset(const std::string& collation) {
  // Collation numbers stay below 2048 (two bytes, the upper bits for flags in newer servers).
  for (unsigned nr = 0; nr < 2048; nr++) {
    const MARIADB_CHARSET_INFO* cs = mariadb_get_charset_by_nr(nr);
    if (cs != nullptr && cs->name != nullptr && cs->csname != nullptr && collation == cs->name) return cs->csname;
  }
  for (size_t cut = collation.rfind('_'); cut != std::string::npos && cut > 0; cut = collation.rfind('_', cut - 1)) {
    const std::string prefix = collation.substr(0, cut);
    if (UsableCharset(prefix) || BackslashInMultibyte(prefix)) return prefix;
  }
  return "";
}

// The first name the client library knows wins, as applications expect of a fallback list.
errors::Error ParseCharset(std::string_view value, DSN& dsn) {
  std::optional<std::string_view> chosen;
  for (std::string_view rest = value;;) {
    const size_t comma = rest.find(',');
    std::string_view name = rest.substr(0, comma);
    if (!IsIdentifier(name)) {
      return errors::Errorf("invalid DSN: parameter charset: {:?} is not a character set name", name);
    }
    if (!chosen && UsableCharset(std::string(name))) {
      if (BackslashInMultibyte(name)) return UnsafeCharset("charset", name);
      chosen = name;
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (!chosen) {
    return errors::Errorf("invalid DSN: parameter charset: no character set in {:?} is one the client can use", value);
  }
  dsn.charset = std::string(*chosen);
  return {};
}

constexpr std::string_view kHonouredParams[] = {
    "timeout",         "readTimeout",          "writeTimeout",         "tls",
    "charset",         "collation",            "maxAllowedPacket",     "clientFoundRows",
    "allowCleartextPasswords", "allowNativePasswords", "autocommit", "haMode",
    "batchStatements",
};

errors::Error Unknown(std::string_view key) {
  std::string_view nearest;
  size_t best = 3;  // farther than two edits is no longer a typo
  auto consider = [&](std::string_view name) {
    if (const size_t d = text::EditDistanceIgnoringCase(key, name); d < best) {
      best = d;
      nearest = name;
    }
  };
  for (std::string_view name : kHonouredParams) consider(name);
  for (std::string_view name : kIgnoredParams) consider(name);
  if (!nearest.empty()) {
    return errors::Errorf("invalid DSN: unknown parameter {:?} (did you mean {}?)", key, nearest);
  }
  return errors::Errorf("invalid DSN: unknown parameter {:?} (session variables are not set from the DSN)", key);
}

errors::Error ParseParam(std::string_view key, std::string_view value, DSN& dsn) {
  if (key == "timeout") return ParseTimeout(key, value, dsn.timeout);
  if (key == "readTimeout") return ParseTimeout(key, value, dsn.readTimeout);
  if (key == "writeTimeout") return ParseTimeout(key, value, dsn.writeTimeout);
  if (key == "tls") {
    return ParseChoiceParam(
        key, value, {{"true", DSN::TLS::kVerify}, {"false", DSN::TLS::kOff}, {"skip-verify", DSN::TLS::kSkipVerify}},
        "true, false or skip-verify", dsn.tls);
  }
  if (key == "charset") return ParseCharset(value, dsn);
  if (key == "collation") {
    if (!IsIdentifier(value)) {
      return errors::Errorf("invalid DSN: parameter collation: {:?} is not a collation name", value);
    }
    dsn.collation = std::string(value);
    return {};
  }
  if (key == "maxAllowedPacket") {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || n > kMaxAllowedPacketLimit) {
      return errors::Errorf("invalid DSN: parameter maxAllowedPacket: {:?} is not a number of bytes from 0 to {}",
                            value, kMaxAllowedPacketLimit);
    }
    dsn.maxAllowedPacket = n;
    return {};
  }
  if (key == "clientFoundRows") return ParseBoolParam(key, value, dsn.clientFoundRows);
  if (key == "batchStatements") return ParseBoolParam(key, value, dsn.batchStatements);
  if (key == "haMode") {
    return ParseChoiceParam(key, value,
                            {{"loadbalance", DSN::HaMode::kLoadBalance}, {"sequential", DSN::HaMode::kSequential}},
                            "loadbalance or sequential", dsn.haMode);
  }
  if (key == "allowCleartextPasswords") {
    bool on = false;
    if (auto err = ParseBoolParam(key, value, on)) return err;
    dsn.cleartextPasswords = on;
    return {};
  }
  if (key == "allowNativePasswords" || key == "autocommit") {
    bool on = false;
    if (auto err = ParseBoolParam(key, value, on)) return err;
    if (on) return {};
    if (key == "autocommit") {
      return errors::New("invalid DSN: autocommit=false cannot be honoured: this client runs its own "
                         "transactions and needs autocommit on");
    }
    return errors::New("invalid DSN: allowNativePasswords=false cannot be honoured: this client cannot "
                       "turn native password authentication off");
  }
  if (std::ranges::find(kIgnoredParams, key) != std::end(kIgnoredParams)) {
    if (std::ranges::find(dsn.ignored, key) == dsn.ignored.end()) dsn.ignored.emplace_back(key);
    return {};
  }
  return Unknown(key);
}

errors::Error ParseParams(std::string_view params, DSN& dsn) {
  bool charsetGiven = false;
  while (!params.empty()) {
    const size_t amp = params.find('&');
    std::string_view kv = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    const size_t eq = kv.find('=');
    if (kv.empty() || eq == std::string_view::npos || eq == 0) {
      return errors::Errorf("invalid DSN: parameter {:?} is not key=value", kv);
    }
    const std::string_view key = kv.substr(0, eq);
    if (auto err = ParseParam(key, kv.substr(eq + 1), dsn)) return err;
    charsetGiven |= key == "charset";
  }
  if (!dsn.collation.empty()) {
    // SET NAMES with a collation talks in the collation's character set: judged as charset is,
    // whatever charset says ("latin1_swedish_ci" is one of latin1's).
    const std::string brought = CollationCharset(dsn.collation);
    if (BackslashInMultibyte(brought)) {
      return UnsafeCharset("collation", fmt::format("{} is of {}, which", dsn.collation, brought));
    }
    // Alone, it names the character set.
    if (!charsetGiven && !brought.empty() && UsableCharset(brought)) dsn.charset = brought;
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
    // Brackets hold no comma, so the list splits at every one.
    for (size_t from = 0;;) {
      const size_t comma = addr.find(',', from);
      const std::string_view one = addr.substr(from, comma == std::string_view::npos ? addr.npos : comma - from);
      DSN node;
      if (auto err = ParseAddress(one, node)) return errors::Fail(err);
      const DSN::Endpoint ep{node.host, node.port};
      if (std::find(dsn.endpoints.begin(), dsn.endpoints.end(), ep) != dsn.endpoints.end()) {
        return errors::Fail(errors::Errorf("invalid DSN: the address {}:{} is named twice", ep.host, ep.port));
      }
      if (dsn.endpoints.size() == kMaxEndpoints) {
        return errors::Fail(errors::Errorf("invalid DSN: more than {} addresses", kMaxEndpoints));
      }
      dsn.endpoints.push_back(ep);
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    dsn.host = dsn.endpoints.front().host;
    dsn.port = dsn.endpoints.front().port;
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
  // The clear-text plugin sends the password as it is: only inside TLS, over a socket on this host.
  if (dsn.cleartextPasswords.value_or(false) && dsn.tls == DSN::TLS::kOff && dsn.network == DSN::Network::kTCP) {
    return errors::Fail(errors::New("invalid DSN: allowCleartextPasswords=true sends the password in clear text; "
                                    "it needs tls=true (or a unix socket)"));
  }
  return dsn;
}

DSN DSN::ForEndpoint(size_t i) const {
  DSN one = *this;
  one.endpoints = {endpoints.at(i)};
  one.host = endpoints[i].host;
  one.port = endpoints[i].port;
  return one;
}

std::string DSN::EndpointName(size_t i) const {
  const Endpoint& ep = endpoints.at(i);
  if (ep.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", ep.host, ep.port);
  return fmt::format("{}:{}", ep.host, ep.port);
}

std::string MaskDSN(std::string_view text) {
  size_t address = std::string_view::npos;
  for (std::string_view marker : {"@tcp(", "@unix("}) {
    const size_t at = text.rfind(marker);
    if (at != std::string_view::npos && (address == std::string_view::npos || at > address)) address = at;
  }
  const size_t colon = text.substr(0, address).find(':');
  if (colon == std::string_view::npos || colon + 1 == address || colon + 1 == text.size()) {
    return std::string(text);
  }
  std::string out(text.substr(0, colon + 1));
  out += kPasswordMask;
  if (address != std::string_view::npos) out += text.substr(address);
  return out;
}

std::string MaskIfDSN(std::string_view text) {
  const size_t at = text.find('@');
  if (at == std::string_view::npos) return std::string(text);
  const bool address = text.find("@tcp(") != std::string_view::npos || text.find("@unix(") != std::string_view::npos;
  if (!address && text.substr(0, at).find(':') == std::string_view::npos) return std::string(text);
  return MaskDSN(text);
}

std::string ShownValue(std::string_view text) { return text::Cut(MaskIfDSN(text), kShownValueLimit); }

std::string ShownDSN(std::string_view text) { return text::Cut(MaskDSN(text), kShownValueLimit); }

}  // namespace mysql
