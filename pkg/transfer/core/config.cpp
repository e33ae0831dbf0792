#include "pkg/transfer/core/config.h"
#include "pkg/transfer/core/rand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <cerrno>
#include <cmath>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "pkg/mysql/dsn.h"
#include "pkg/text/edit_distance.h"
#include "pkg/text/quote.h"
#include "pkg/duration/duration.h"

namespace transfer {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// A DSN key's text is masked as a DSN (MaskDSN); every other text as a value that may hold one
// given in the wrong place (MaskIfDSN). Both are cut at mysql::kShownValueLimit bytes.
enum class Show { kPlain, kDsn };

std::string Shown(std::string_view text, Show show) {
  return show == Show::kDsn ? mysql::ShownDSN(text) : mysql::ShownValue(text);
}

// The keys of the record, in its order, given to a visitor as (key, field[, Show]). Decoding and
// the echo both walk these lists, so a key added here is read and written alike.
template <class C, class V>
void VisitTopLevel(C& c, V&& v) {
  v("row_count", c.row_count);
  v("initial_balance", c.initial_balance);
  v("verbose", c.verbose);
  v("enable_cts", c.enable_cts);
  v("enable_async_commit", c.enable_async_commit);
  v("enable_ssot", c.enable_ssot);
  v("for_mysql", c.for_mysql);
  v("isolation", c.isolation);
  v("dsn", c.dsn, Show::kDsn);
  v("shard_dsns", c.shard_dsns, Show::kDsn);
  v("ignore_read_error", c.ignore_read_error);
  v("replica_strong_consistency", c.replica_strong_consistency);
  v("create_table_suffix", c.create_table_suffix);
  v("prepare_drops_foreign_tables", c.prepare_drops_foreign_tables);
  v("partitions", c.partitions);
  v("keep_going", c.keep_going);
  v("give_up_after", c.give_up_after);
  v("causal_reads", c.causal_reads);
  v("duration", c.duration);
  v("report_file", c.report_file);
  v("metrics_addr", c.metrics_addr);
  v("seed", c.seed);
  v("shard", c.shard);
}

template <class K, class V>
void VisitKind(K& k, V&& v) {
  using T = std::remove_const_t<K>;
  if constexpr (std::is_base_of_v<BasePluginConfig, T>) {
    v("enabled", k.enabled);
    v("threads", k.threads);
  }
  if constexpr (std::is_same_v<T, BackgroundTaskConfig> || std::is_same_v<T, QuiescedCheckConfig>) {
    v("enabled", k.enabled);
    v("interval", k.interval);
  } else if constexpr (std::is_same_v<T, ReadLongConfig>) {
    v("interval", k.interval);
    v("total", k.total);
  } else if constexpr (std::is_same_v<T, LargeTransferPluginConfig>) {
    v("count", k.count);
  } else if constexpr (std::is_same_v<T, ReplicaReadConfig>) {
    v("replica_dsn", k.replica_dsn, Show::kDsn);
    v("replica_read_hint", k.replica_read_hint);
    v("session_var", k.session_var);
  } else if constexpr (std::is_same_v<T, FlashbackConfig>) {
    v("min_seconds", k.min_seconds);
    v("max_seconds", k.max_seconds);
  } else if constexpr (std::is_same_v<T, ReplicaFlashbackConfig>) {
    v("min_seconds", k.min_seconds);
    v("max_seconds", k.max_seconds);
    v("replica_dsn", k.replica_dsn, Show::kDsn);
    v("replica_read_hint", k.replica_read_hint);
    v("session_var", k.session_var);
  } else if constexpr (std::is_same_v<T, CdcReadConfig>) {
    v("downstream_dsn", k.downstream_dsn, Show::kDsn);
  } else {
    static_assert(std::is_same_v<T, BasePluginConfig>, "a section kind without a key list");
  }
}

template <class C, class V>
void VisitSections(C& c, V&& v) {
  v("check_balance", c.check_balance);
  v("check_quiesced", c.check_quiesced);
  v("read_snapshot", c.read_snapshot);
  v("read_too_old_snapshot", c.read_too_old_snapshot);
  v("read_long", c.read_long);
  v("transfer_basic", c.transfer_basic);
  v("transfer_one_phase", c.transfer_one_phase);
  v("transfer_two_xa", c.transfer_two_xa);
  v("transfer_simple", c.transfer_simple);
  v("transfer_optimistic", c.transfer_optimistic);
  v("transfer_large", c.transfer_large);
  v("run_evict", c.run_evict);
  v("run_purge", c.run_purge);
  v("show_status", c.show_status);
  v("heartbeat", c.heartbeat);
  v("replica_read", c.replica_read);
  v("check_version", c.check_version);
  v("session_hint", c.session_hint);
  v("flashback_query", c.flashback_query);
  v("replica_session_hint", c.replica_session_hint);
  v("replica_flashback_query", c.replica_flashback_query);
  v("check_cdc", c.check_cdc);
}

// ---- decoding ----

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct Found {
  const toml::node* node = nullptr;
  std::string_view key;  // as written in the file
};

// The exact key wins; otherwise the first key (in the table's sorted order) that differs only in
// letter case, so the outcome never depends on hashing or file order.
Found Lookup(const toml::table& t, std::string_view name) {
  if (const toml::node* n = t.get(name)) return {n, name};
  for (const auto& [key, node] : t) {
    if (EqualFoldAscii(key.str(), name)) return {&node, key.str()};
  }
  return {};
}

const char* TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    case toml::node_type::none: break;
  }
  return "nothing";
}

// A duration is written as text, but integers, floats and booleans are turned into text first
// (so the integer 0 means zero while the integer 5 lacks a unit).
std::optional<std::string> DurationText(const toml::node& n) {
  if (const auto* s = n.as_string()) return s->get();
  if (const auto* i = n.as_integer()) return fmt::format("{}", i->get());
  if (const auto* b = n.as_boolean()) return std::string(b->get() ? "true" : "false");
  if (const auto* f = n.as_floating_point()) {
    const double d = f->get();
    if (std::isnan(d)) return std::string("NaN");
    if (std::isinf(d)) return std::string(d > 0 ? "+Inf" : "-Inf");
    return fmt::format("{:.6f}", d);
  }
  return std::nullopt;
}

class Decoder {
 public:
  errors::Error err;

  void Table(const toml::table& t, std::string prefix, auto& record, auto visit) {
    prefix_ = std::move(prefix);
    table_ = &t;
    visit(record, *this);
  }

  template <class T>
  void operator()(std::string_view name, T& field, Show = Show::kPlain) {
    if (err) return;
    const Found f = Lookup(*table_, name);
    if (!f.node) return;
    const toml::node& n = *f.node;
    auto wrong_type = [&](const char* want) {
      err = errors::Errorf("toml: line {}: key \"{}{}\" must be {}, found {}", n.source().begin.line,
                           prefix_, f.key, want, TypeName(n));
    };
    if constexpr (std::is_same_v<T, bool>) {
      if (const auto* v = n.as_boolean()) field = v->get(); else wrong_type("a boolean");
    } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, std::optional<int64_t>>) {
      if (const auto* v = n.as_integer()) field = v->get(); else wrong_type("an integer");
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (const auto* v = n.as_string()) field = v->get(); else wrong_type("a string");
    } else if constexpr (std::is_same_v<T, Share>) {
      const auto* v = n.as_string();
      if (!v) return wrong_type("a string, \"i/n\"");
      errors::Result<Share> share = ParseShare(v->get());
      if (!share) {
        err = errors::Wrapf(share.error(), "toml: line {}: key \"{}{}\": {}", n.source().begin.line, prefix_, f.key,
                            share.error());
        return;
      }
      field = *share;
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      const toml::array* a = n.as_array();
      if (!a) return wrong_type("an array of strings");
      std::vector<std::string> out;
      for (const toml::node& item : *a) {
        const auto* text = item.as_string();
        if (!text) {
          err = errors::Errorf("toml: line {}: key \"{}{}\" must be an array of strings, found {} in it",
                               item.source().begin.line, prefix_, f.key, TypeName(item));
          return;
        }
        out.push_back(text->get());
      }
      field = std::move(out);
    } else if constexpr (std::is_same_v<T, nanoseconds>) {
      const std::optional<std::string> text = DurationText(n);
      if (!text) return wrong_type("a duration");
      errors::Result<nanoseconds> d = duration::Parse(*text);
      if (!d) {
        field = nanoseconds(0);
        // The parser quotes the text whole: one that holds a DSN or runs to megabytes is quoted as shown.
        const std::string shown = mysql::ShownValue(*text);
        const std::string why =
            shown == *text ? d.error().Message() : fmt::format("time: invalid duration {:?}", shown);
        err = errors::Wrapf(d.error(), "toml: line {}: key \"{}{}\": {}", n.source().begin.line, prefix_,
                            f.key, why);
        return;
      }
      field = *d;
    } else {
      static_assert(sizeof(T) == 0, "no decoding for this field type");
    }
  }

 private:
  std::string prefix_;
  const toml::table* table_ = nullptr;
};

// ---- unknown keys ----

// Collects the names a visitor walks, to tell which keys of a table the record knows.
struct NameCollector {
  std::vector<std::string_view>& names;
  template <class T>
  void operator()(std::string_view name, const T&, Show = Show::kPlain) {
    names.push_back(name);
  }
};

// The known name a typo most likely meant, or empty when none is close.
std::string_view Nearest(std::string_view key, const std::vector<std::string_view>& names) {
  std::string_view best;
  size_t bestDistance = std::max<size_t>(2, key.size() / 3) + 1;
  for (std::string_view name : names) {
    if (const size_t d = text::EditDistanceIgnoringCase(key, name); d < bestDistance) {
      best = name;
      bestDistance = d;
    }
  }
  return best;
}

void ReportUnknown(const toml::table& t, std::string_view prefix, const std::vector<std::string_view>& names,
                   const std::vector<std::string_view>& sectionNames, std::vector<std::string>& out) {
  for (const auto& [k, node] : t) {
    const std::string_view key = k.str();
    const std::string shownKey = mysql::ShownValue(key);
    auto known = [&](std::string_view name) { return EqualFoldAscii(key, name); };
    if (std::any_of(names.begin(), names.end(), known) ||
        std::any_of(sectionNames.begin(), sectionNames.end(), known)) {
      continue;
    }
    std::string message;
    if (prefix.empty() && node.is_table()) {
      message = fmt::format("unknown section [{}] is ignored", shownKey);
      if (std::string_view near = Nearest(key, sectionNames); !near.empty()) {
        message += fmt::format(" (did you mean [{}]?)", near);
      }
    } else {
      message = fmt::format("unknown key \"{}{}\" is ignored", prefix, shownKey);
      std::vector<std::string_view> all = names;
      all.insert(all.end(), sectionNames.begin(), sectionNames.end());
      if (std::string_view near = Nearest(key, all); !near.empty()) {
        message += fmt::format(" (did you mean \"{}{}\"?)", prefix, near);
      }
    }
    out.push_back(fmt::format("line {}: {}", node.source().begin.line, message));
  }
}

errors::Error DecodeInto(const toml::table& root, Config& conf, std::vector<std::string>* unknown) {
  Decoder d;
  d.Table(root, "", conf, [](Config& c, Decoder& v) { VisitTopLevel(c, v); });
  std::vector<std::string_view> topNames, sectionNames;
  VisitTopLevel(conf, NameCollector{topNames});
  VisitSections(conf, [&](std::string_view name, auto& section) {
    sectionNames.push_back(name);
    if (d.err) return;
    const Found f = Lookup(root, name);
    if (!f.node) return;
    const toml::table* t = f.node->as_table();
    if (!t) {
      d.err = errors::Errorf("toml: line {}: key \"{}\" must be a table, found {}", f.node->source().begin.line,
                             f.key, TypeName(*f.node));
      return;
    }
    d.Table(*t, std::string(f.key) + ".", section, [](auto& k, Decoder& v) { VisitKind(k, v); });
    if (unknown) {
      std::vector<std::string_view> keys;
      VisitKind(section, NameCollector{keys});
      ReportUnknown(*t, std::string(f.key) + ".", keys, {}, *unknown);
    }
  });
  if (unknown && !d.err) ReportUnknown(root, "", topNames, sectionNames, *unknown);
  // Absent keys read as 0 and Normalize gives row_count its default; a 0 written on purpose would
  // otherwise become 100 accounts without a word.
  if (const Found f = Lookup(root, "row_count"); !d.err && f.node && conf.row_count == 0) {
    return errors::Errorf("toml: line {}: key \"{}\" = 0 would hold no account: name at least 1, or leave the key "
                          "out for the default of 100",
                          f.node->source().begin.line, f.key);
  }
  return d.err;
}

// ---- echo ----

std::string TomlBasicString(std::string_view s) { return text::Quoted(s, text::StringRules::kToml); }

struct EchoWriter {
  std::string& out;
  std::string_view indent;

  template <class T>
  void operator()(std::string_view key, const T& field, Show show = Show::kPlain) {
    std::string value;
    if constexpr (std::is_same_v<T, bool>) {
      value = field ? "true" : "false";
    } else if constexpr (std::is_same_v<T, int64_t>) {
      value = fmt::format("{}", field);
    } else if constexpr (std::is_same_v<T, std::string>) {
      value = TomlBasicString(Shown(field, show));
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      value = "[";
      for (size_t i = 0; i < field.size(); i++) value += (i ? ", " : "") + TomlBasicString(Shown(field[i], show));
      value += "]";
    } else if constexpr (std::is_same_v<T, nanoseconds>) {
      value = EchoDuration(field);
    } else if constexpr (std::is_same_v<T, Share>) {
      value = TomlBasicString(field.Text());
    } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
      // TOML has no null: an absent value stays out, as it was in the file.
      if (!field) return;
      value = fmt::format("{}", *field);
    } else {
      static_assert(sizeof(T) == 0, "no echo for this field type");
    }
    fmt::format_to(std::back_inserter(out), "{}{} = {}\n", indent, key, value);
  }
};

struct JsonWriter {
  nlohmann::ordered_json& out;

  template <class T>
  void operator()(std::string_view key, const T& field, Show show = Show::kPlain) {
    if constexpr (std::is_same_v<T, std::string>) {
      out[std::string(key)] = Shown(field, show);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const std::string& item : field) list.push_back(Shown(item, show));
      out[std::string(key)] = std::move(list);
    } else if constexpr (std::is_same_v<T, nanoseconds>) {
      out[std::string(key)] = field.count();
    } else if constexpr (std::is_same_v<T, Share>) {
      out[std::string(key)] = field.Text();
    } else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
      out[std::string(key)] = field ? nlohmann::ordered_json(*field) : nlohmann::ordered_json(nullptr);
    } else {
      out[std::string(key)] = field;
    }
  }
};

// Hands each duration field to the caller's visit, named with its section.
struct DurationWalker {
  std::string_view section;
  const std::function<void(std::string_view, nanoseconds)>& visit;

  template <class T>
  void operator()(std::string_view key, const T& field, Show = Show::kPlain) const {
    if constexpr (std::is_same_v<T, nanoseconds>) {
      visit(section.empty() ? std::string(key) : fmt::format("{}.{}", section, key), field);
    }
  }
};

// ---- file reading ----

// A configuration is a few kilobytes; the cap turns a path like /dev/zero into an error instead of
// a process that reads forever.
constexpr size_t kMaxConfigBytes = 64 << 20;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

std::string SystemReason(int err) { return std::error_code(err, std::generic_category()).message(); }

errors::Result<std::string> ReadWholeFile(const std::string& path) {
  // A DSN given where the path goes must not come back in the complaint with its password.
  const std::string shown = mysql::ShownValue(path);
  if (path.find('\0') != std::string::npos) {
    return errors::Fail(errors::Errorf("open {}: {}", shown, SystemReason(EINVAL)));
  }
  // Non-blocking, so that a FIFO cannot hold the open until a writer comes; refused just after.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.Get() < 0) return errors::Fail(errors::Errorf("open {}: {}", shown, SystemReason(errno)));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return errors::Fail(errors::Errorf("stat {}: {}", shown, SystemReason(errno)));
  if (!S_ISREG(st.st_mode)) return errors::Fail(errors::Errorf("open {}: not a regular file", shown));
  if (const int flags = ::fcntl(fd.Get(), F_GETFL); flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return errors::Fail(errors::Errorf("open {}: {}", shown, SystemReason(errno)));
  }
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Errorf("read {}: {}", shown, SystemReason(errno)));
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > kMaxConfigBytes) {
      return errors::Fail(errors::Errorf("read {}: file is larger than {} bytes", shown, kMaxConfigBytes));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

errors::Result<Config> DecodeConfig(std::string_view toml_text, std::vector<std::string>* unknown) {
  toml::table root;
  try {
    root = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    const toml::source_position& at = e.source().begin;
    return errors::Fail(
        errors::Errorf("toml: line {}, column {}: {}", at.line, at.column, mysql::ShownValue(e.description())));
  } catch (const std::exception& e) {
    return errors::Fail(errors::Errorf("toml: {}", e.what()));
  }
  Config conf;
  if (errors::Error err = DecodeInto(root, conf, unknown)) return errors::Fail(err);
  return conf;
}

errors::Result<Config> ReadConfigFile(const std::string& path, std::vector<std::string>* unknown) {
  errors::Result<std::string> text = ReadWholeFile(path);
  if (!text) return errors::Fail(text.error());
  errors::Result<Config> conf = DecodeConfig(*text, unknown);
  if (!conf) {
    return errors::Fail(errors::Wrapf(conf.error(), "decode {}: {}", mysql::ShownValue(path), conf.error()));
  }
  return conf;
}

void Normalize(Config& conf) {
  if (conf.row_count == 0) conf.row_count = 100;
  if (conf.initial_balance == 0) conf.initial_balance = 1000;
  if (conf.isolation.empty()) conf.isolation = "repeatable-read";
  if (conf.give_up_after == 0ns) conf.give_up_after = 5min;
  if (!conf.seed) conf.seed = EntropySeed();
  if (conf.read_long.enabled) {
    if (conf.read_long.interval == 0ns) conf.read_long.interval = 5s;
    if (conf.read_long.total == 0ns) conf.read_long.total = 600s;
  }
  if (conf.check_quiesced.enabled && conf.check_quiesced.interval == 0ns) conf.check_quiesced.interval = 5s;
}

std::string EchoDuration(std::chrono::nanoseconds d) { return fmt::format("\"{}\"", duration::Format(d)); }

std::string EchoConfig(const Config& conf) {
  std::string out;
  VisitTopLevel(conf, EchoWriter{out, ""});
  VisitSections(conf, [&](std::string_view name, const auto& section) {
    fmt::format_to(std::back_inserter(out), "\n[{}]\n", name);
    VisitKind(section, EchoWriter{out, "  "});
  });
  return out;
}

std::span<const std::string_view> SectionNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    const Config empty;
    VisitSections(empty, [&](std::string_view name, const auto&) { out.push_back(name); });
    return out;
  }();
  return names;
}

void VisitDurations(const Config& conf, const std::function<void(std::string_view, nanoseconds)>& visit) {
  VisitTopLevel(conf, DurationWalker{"", visit});
  VisitSections(conf, [&](std::string_view name, const auto& section) {
    VisitKind(section, DurationWalker{name, visit});
  });
}

std::string ConfigJson(const Config& conf) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  VisitTopLevel(conf, JsonWriter{out});
  VisitSections(conf, [&](std::string_view name, const auto& section) {
    nlohmann::ordered_json s = nlohmann::ordered_json::object();
    VisitKind(section, JsonWriter{s});
    out[std::string(name)] = std::move(s);
  });
  // Replacement of bad UTF-8 (a key's value may hold anything): the report must stay valid JSON.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace transfer
