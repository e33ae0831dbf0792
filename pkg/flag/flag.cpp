#include "pkg/flag/flag.h"

#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "pkg/flag/quote.h"

namespace flag {
namespace {

// A back-quoted word in the usage text names the flag's value in the listing ("-config `path`");
// otherwise a text flag's value is called "string".
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage) {
  // The usage "read `path` first" gives the name "path" and the text "read path first"; a single
  // unpaired back quote leaves the text as it is.
  const size_t open = usage.find('`');
  if (open != std::string::npos) {
    const size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string text = usage.substr(0, open) + name + usage.substr(close + 1);
      return {std::move(name), std::move(text)};
    }
  }
  return {"string", usage};
}

std::string IndentContinuationLines(const std::string& usage) {
  std::string out;
  for (char c : usage) {
    out.push_back(c);
    if (c == '\n') out += "    \t";
  }
  return out;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

std::ostream& FlagSet::Output() const { return out_ ? *out_ : std::cerr; }

std::string* FlagSet::String(std::string name, std::string default_value, std::string usage,
                             DefaultDisplay display) {
  std::string problem;
  if (name.empty() || name[0] == '-') {
    problem = fmt::format("flag {} begins with - or is empty", Quote(name));
  } else if (name.find('=') != std::string::npos) {
    problem = fmt::format("flag {} contains =", Quote(name));
  } else if (flags_.contains(name)) {
    problem = name_.empty() ? fmt::format("flag redefined: {}", name)
                            : fmt::format("{} flag redefined: {}", name_, name);
  }
  if (!problem.empty()) {
    // Two flags under one name would make one of them unreachable; that is a bug in the caller,
    // not something a user can cause.
    Output() << problem << std::endl;
    std::abort();
  }
  Flag& f = flags_[std::move(name)];
  f.usage = std::move(usage);
  // Copied here because the next line moves from default_value; in the other order the flag would
  // start with a moved-from string.
  f.value = default_value;
  f.default_value = std::move(default_value);
  f.display = std::move(display);
  return &f.value;
}

std::string FlagSet::Redact(std::string_view text) const { return redact_ ? redact_(text) : std::string(text); }

bool FlagSet::ParseOne(size_t& pos, ParseResult& result) {
  if (pos >= args_.size()) return false;
  const std::string& s = args_[pos];
  if (s.size() < 2 || s[0] != '-') return false;  // a non-flag, "-" included
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++pos;
      return false;
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    result = {ParseStatus::kError, fmt::format("bad flag syntax: {}", Redact(s))};
    return false;
  }
  // From here on the argument counts as consumed, so an unknown flag does not show up in Args(),
  // while one with bad syntax stays there.
  ++pos;

  std::optional<std::string> value;
  // Splits at the first '=': "dsn=a=b" gives the name "dsn" and the value "a=b". "x=" gives an
  // empty value that still counts as present, so the next argument is not taken.
  if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Checked only after the lookup fails, so a set that defines its own "h" or "help" flag gets
    // that flag instead of the listing.
    if (name == "help" || name == "h") {
      result = {ParseStatus::kHelp, ""};
    } else {
      result = {ParseStatus::kError, fmt::format("flag provided but not defined: -{}", Redact(name))};
    }
    return false;
  }
  // A text flag always takes a value; the next argument is it even when it starts with a dash.
  if (!value && pos < args_.size()) value = args_[pos++];
  if (!value) {
    result = {ParseStatus::kError, fmt::format("flag needs an argument: -{}", name)};
    return false;
  }
  // A flag given twice keeps its last value.
  it->second.value = std::move(*value);
  return true;
}

ParseResult FlagSet::Parse(std::vector<std::string> args) {
  parsed_ = true;
  args_ = std::move(args);
  ParseResult result;
  size_t pos = 0;
  // ParseOne does all the work and advances pos itself. Flags stored before a failing argument
  // keep their new values.
  while (ParseOne(pos, result)) {
  }
  // pos cannot pass args_.size(), since ParseOne checks the bound before each advance.
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(pos));
  return result;
}

std::optional<int> FlagSet::ReportOutcome(const ParseResult& result) {
  std::ostream& out = Output();
  switch (result.status) {
    case ParseStatus::kOk:
      return std::nullopt;
    case ParseStatus::kHelp:
      out << UsageText() << std::flush;
      return 0;
    case ParseStatus::kError:
      out << result.message << '\n' << UsageText() << std::flush;
      return 2;
  }
  return 2;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    auto [value_name, usage] = UnquoteUsage(f.usage);
    std::string line = fmt::format("  -{}", name);
    // Only an empty pair of back quotes leaves no value name. Then "  -v" is 4 characters and the
    // usage follows on the same line, while "  -v string" is 11 and the usage moves to the next.
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter flag without a value name fits its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += IndentContinuationLines(usage);
    if (!f.default_value.empty()) {
      // Shows the default and not the current value, so a listing printed after a partial parse
      // does not change.
      const std::string shown = f.display ? f.display(f.default_value) : f.default_value;
      line += fmt::format(" (default {})", Quote(shown));
    }
    out += line;
    out += '\n';
  }
  return out;
}

std::string FlagSet::UsageText() const {
  std::string head = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  return head + Defaults();
}

}  // namespace flag
