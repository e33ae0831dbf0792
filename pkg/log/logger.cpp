#include <chrono>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "pkg/log/clock.h"
#include "pkg/log/json.h"
#include "pkg/log/log.h"
#include "pkg/log/stacktrace.h"
#include "pkg/log/stderr_sink.h"

namespace logging {
namespace {

// One destination with the lock that keeps its entries whole; children of a logger share it.
struct Sink {
  explicit Sink(Writer w) : writer(std::move(w)) {}
  Writer writer;
  std::mutex mu;
};

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "UNKNOWN";
}

// The last directory and the file name: short, yet it tells apart files of the same name.
std::string_view Caller(std::string_view path) {
  auto last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return path;
  auto prev = path.rfind('/', last - 1);
  return prev == std::string_view::npos ? path : path.substr(prev + 1);
}

void AppendMember(std::string& out, const Field& f) {
  if (!out.empty()) out += ", ";
  detail::AppendJsonString(out, f.Key());
  out += ": ";
  out += f.Json();
}

std::string FormatEntry(Level level, const Msg& msg, const std::string& inherited,
                        std::initializer_list<Field> fields, bool stack = true, const Field* extra = nullptr) {
  std::string line;
  line.reserve(128 + msg.text.size() + inherited.size());
  detail::AppendIsoTime(line, std::chrono::system_clock::now());
  line += '\t';
  line += LevelName(level);
  line += '\t';
  line += Caller(msg.loc.file_name());
  line += ':';
  line += std::to_string(msg.loc.line());
  line += '\t';
  line += msg.text;
  if (!inherited.empty() || fields.size() > 0 || extra) {
    std::string members = inherited;
    for (const Field& f : fields) AppendMember(members, f);
    if (extra) AppendMember(members, *extra);
    line += "\t{";
    line += members;
    line += '}';
  }
  line += '\n';
  if (stack && level >= Level::Warn) detail::AppendStackTrace(line);
  return line;
}

}  // namespace

// Per message text: when the current window began and how many entries it left out.
class RateLimit {
 public:
  explicit RateLimit(std::chrono::nanoseconds window) : window_(window) {}

  // Whether an entry with `text` is written now; when it is, `leftOut` says how many entries with
  // the same text were left out since the last one written.
  bool Admit(Level level, std::string_view text, uint64_t& leftOut) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu_);
    // Messages are a few dozen fixed texts; a flood of distinct ones must not grow this for ever.
    if (seen_.size() >= kMaxTexts) seen_.clear();
    auto [it, added] = seen_.try_emplace(Key(level, text));
    Window& w = it->second;
    if (!added && now - w.start < window_) {
      w.leftOut++;
      return false;
    }
    leftOut = std::exchange(w.leftOut, 0);
    w.start = now;
    return true;
  }

 private:
  static constexpr size_t kMaxTexts = 1024;
  struct Window {
    std::chrono::steady_clock::time_point start;
    uint64_t leftOut = 0;
  };
  static std::string Key(Level level, std::string_view text) {
    std::string key(1, static_cast<char>('0' + static_cast<int>(level)));
    key += text;
    return key;
  }
  const std::chrono::nanoseconds window_;
  std::mutex mu_;
  std::unordered_map<std::string, Window> seen_;
};

struct Logger::Core {
  std::shared_ptr<Sink> sink;
  // The inherited fields, already encoded as JSON object members joined by ", ".
  std::string fields;
  bool stack = true;
  std::shared_ptr<RateLimit> limit;
  Level least = Level::Debug;  // entries below are left out
};

Logger Logger::Development() { return Development(Writer()); }

Logger Logger::Development(Writer writer) {
  if (!writer) writer = detail::WriteStderr;
  Logger l;
  l.core_ =
      std::make_shared<const Core>(Core{std::make_shared<Sink>(std::move(writer)), {}, true, nullptr, Level::Debug});
  return l;
}

Logger Logger::With(std::initializer_list<Field> fields) const {
  return With(std::vector<Field>(fields));
}

Logger Logger::With(std::vector<Field> fields) const {
  if (!core_ || fields.empty()) return *this;
  Core child{core_->sink, core_->fields, core_->stack, core_->limit, core_->least};
  for (const Field& f : fields) AppendMember(child.fields, f);
  Logger l;
  l.core_ = std::make_shared<const Core>(std::move(child));
  return l;
}

Logger Logger::WithoutStack() const {
  if (!core_) return *this;
  Logger l;
  l.core_ = std::make_shared<const Core>(Core{core_->sink, core_->fields, false, core_->limit, core_->least});
  return l;
}

Logger Logger::AtLeast(Level least) const {
  if (!core_) return *this;
  Logger l;
  l.core_ = std::make_shared<const Core>(Core{core_->sink, core_->fields, core_->stack, core_->limit, least});
  return l;
}

Logger Logger::WithRateLimit(std::chrono::nanoseconds window) const {
  if (!core_) return *this;
  Logger l;
  l.core_ = std::make_shared<const Core>(
      Core{core_->sink, core_->fields, core_->stack, std::make_shared<RateLimit>(window), core_->least});
  return l;
}

void Logger::Debug(Msg msg, std::initializer_list<Field> fields) const { Write(Level::Debug, msg, fields); }
void Logger::Info(Msg msg, std::initializer_list<Field> fields) const { Write(Level::Info, msg, fields); }
void Logger::Warn(Msg msg, std::initializer_list<Field> fields) const { Write(Level::Warn, msg, fields); }
void Logger::Error(Msg msg, std::initializer_list<Field> fields) const { Write(Level::Error, msg, fields); }

void Logger::Write(Level level, const Msg& msg, std::initializer_list<Field> fields) const {
  if (!core_ || level < core_->least) return;
  // Logging must never fail the caller: an entry that cannot be built or written is dropped.
  try {
    uint64_t leftOut = 0;
    if (core_->limit && !core_->limit->Admit(level, msg.text, leftOut)) return;
    const Field more = Uint("more_like_it", leftOut);
    std::string line = FormatEntry(level, msg, core_->fields, fields, core_->stack, leftOut > 0 ? &more : nullptr);
    std::lock_guard lock(core_->sink->mu);
    core_->sink->writer(line);
  } catch (...) {
  }
}

}  // namespace logging
