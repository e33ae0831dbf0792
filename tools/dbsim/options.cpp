#include "tools/dbsim/options.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <type_traits>
#include <variant>

#include "tools/dbsim/faults.h"

namespace dbsim {
namespace {

errors::Result<int64_t> Int(std::string_view flag, std::string_view v, int64_t lo, int64_t hi) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < lo || n > hi) {
    return errors::Fail(errors::Errorf("{} needs a whole number from {} to {}, got '{}'", flag, lo, hi, v));
  }
  return n;
}

errors::Result<LagRange> Lag(std::string_view flag, std::string_view v) {
  auto colon = v.find(':');
  if (colon == std::string_view::npos) return errors::Fail(errors::Errorf("{} needs MIN:MAX", flag));
  auto lo = Int(flag, v.substr(0, colon), 0, 3600000);
  if (!lo) return errors::Fail(lo.error());
  auto hi = Int(flag, v.substr(colon + 1), 0, 3600000);
  if (!hi) return errors::Fail(hi.error());
  if (*hi < *lo) return errors::Fail(errors::Errorf("{}: MAX is below MIN", flag));
  return LagRange{*lo, *hi};
}

}  // namespace

errors::Result<Options> ParseOptions(const std::vector<std::string>& args, const char* env_password) {
  Options o;
  bool password_set = false;
  // The whole numbers: where each goes, and its bounds.
  struct IntFlag {
    std::string_view name;
    std::variant<int*, int64_t*, uint64_t*> dst;
    int64_t lo, hi;
  };
  const IntFlag ints[] = {
      {"--port", &o.port, 0, 65535},
      {"--replica-port", &o.replica_port, 0, 65535},
      {"--downstream-port", &o.downstream_port, 0, 65535},
      {"--partitions", &o.partitions, 1, 1024},
      {"--history-ms", &o.history_ms, 0, int64_t{1} << 40},
      {"--seed", &o.seed, 0, INT64_MAX},
      {"--lock-wait-timeout-ms", &o.lock_wait_ms, 1, 86400000},
      {"--wait-timeout-ms", &o.wait_timeout_ms, 1, 86400000},
      {"--max-connections", &o.max_connections, 1, 100000},
      {"--forget-ms", &o.forget_ms, 0, 3600000},
      {"--restart-ms", &o.restart_ms, 0, 3600000},
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::string value;
    bool has_value = false;
    if (auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      has_value = true;
    }
    if (flag == "--help" || flag == "-h") {
      o.help = true;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return errors::Fail(errors::Errorf("{} needs a value", flag));
      value = args[++i];
    }
    if (auto it = std::ranges::find(ints, std::string_view(flag), &IntFlag::name); it != std::end(ints)) {
      auto n = Int(flag, value, it->lo, it->hi);
      if (!n) return errors::Fail(n.error());
      std::visit([&](auto* dst) { *dst = static_cast<std::remove_pointer_t<decltype(dst)>>(*n); }, it->dst);
      continue;
    }
    if (flag == "--user") {
      if (value.empty()) return errors::Fail(errors::New("--user must not be empty"));
      o.user = value;
    } else if (flag == "--password") {
      o.password = value;
      password_set = true;
    } else if (flag == "--replica-lag-ms") {
      auto l = Lag(flag, value);
      if (!l) return errors::Fail(l.error());
      o.replica_lag = *l;
    } else if (flag == "--downstream-lag-ms") {
      auto l = Lag(flag, value);
      if (!l) return errors::Fail(l.error());
      o.downstream_lag = *l;
      o.downstream_lag_set = true;
    } else if (flag == "--fault") {
      o.faults = o.faults.empty() ? value : o.faults + "," + value;
    } else if (flag == "--fault-rate") {
      o.fault_rate = value;
    } else {
      return errors::Fail(errors::Errorf("unknown option '{}' (see --help)", flag));
    }
  }
  if (o.help) return o;
  if (!password_set && env_password) o.password = env_password;
  if (!o.downstream_lag_set) o.downstream_lag = o.replica_lag;
  if (o.port < 0) return errors::Fail(errors::New("--port is required"));
  auto f = Faults::Make(o.faults, o.fault_rate, o.seed);
  if (!f) return errors::Fail(f.error());
  return o;
}

std::string HelpText() {
  std::string s =
      "dbsim: a MySQL-protocol simulator of the database under test, with fault injection.\n"
      "\n"
      "Usage: dbsim --port P [options]\n"
      "Listens on 127.0.0.1 only and prints \"ready\" on standard output once every port accepts.\n"
      "\n"
      "Options:\n"
      "  --port P                  primary port (0 picks a free one)\n"
      "  --replica-port P          serve a replica on this port\n"
      "  --downstream-port P       serve a change-data-capture downstream copy on this port\n"
      "  --user U                  the one account's user name (default root)\n"
      "  --password W              its password (default empty; DBSIM_PASSWORD is read when absent)\n"
      "  --partitions N            partitions p0..pN-1, rows placed by id mod N (default 4)\n"
      "  --replica-lag-ms MIN:MAX  replica apply lag per log entry (default 5:20)\n"
      "  --downstream-lag-ms MIN:MAX  downstream apply lag (default: the replica's)\n"
      "  --history-ms N            purge keeps this much history (default 60000)\n"
      "  --fault NAME[,NAME...]    enable faults (see below); may repeat\n"
      "  --fault-rate 1/N          each fault strikes once in N chances (default 1/1)\n"
      "  --seed N                  seed of the fault decisions and replica lags (default 1)\n"
      "  --lock-wait-timeout-ms N  default row lock wait before error 1205 (default 50000)\n"
      "  --wait-timeout-ms N       limit of waits on prepared writes, read_lsn and routed reads\n"
      "                            (default 10000)\n"
      "  --max-connections N       concurrent connections before error 1040 (default 2000)\n"
      "  --forget-ms N             under forget-commits, a crash loses the commits and prepares of\n"
      "                            the primary's last N ms (default 1000)\n"
      "  --restart-ms N            a crash refuses every connection to the primary for N ms\n"
      "                            (default 2000)\n"
      "  --help                    this text\n"
      "\n"
      "SIGUSR1 crashes the primary and restarts it: every session of its clients is cut, new ones are\n"
      "refused for --restart-ms, and nothing acknowledged is lost unless forget-commits is enabled.\n"
      "The copies keep what they had applied.\n"
      "\n"
      "Faults:\n";
  for (const auto& f : AllFaults()) {
    s += fmt::format("  {:<20} {}\n", f.name, f.description);
  }
  return s;
}

}  // namespace dbsim
