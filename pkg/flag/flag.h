// A named set of text flags for the command line, parsed the way users of Go-style tools expect:
// one or two leading dashes, "-name=value" or "-name value", parsing ends at the first argument
// that is not a flag, at a lone "-", or after "--". ReportOutcome writes what a bad argument or
// -h/-help means (the complaint and the listing) and gives the status to end with (2, or 0 for
// help); the caller ends the command with it.
//
// Parse() itself never prints and never exits, so it can be tested; nothing here exits.
//
// A FlagSet is not thread-safe: define, parse and read it on one thread (start-up). The pointers
// String() returns stay valid for the life of the set.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flag {

// Turns a default into the text the listing shows, before quoting (a DSN flag masks its password).
using DefaultDisplay = std::function<std::string(std::string_view)>;

enum class ParseStatus { kOk, kHelp, kError };

struct ParseResult {
  ParseStatus status = ParseStatus::kOk;
  // The complaint for kError, e.g. "flag provided but not defined: -x"; empty otherwise.
  std::string message;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a text flag and returns where its value lives (the default until parsed). A name that
  // is empty, starts with '-', contains '=' or is already defined is a programming error: the
  // message goes to Output() and the process aborts.
  std::string* String(std::string name, std::string default_value, std::string usage,
                      DefaultDisplay display = nullptr);

  // Parses `args` (the arguments after the command word), storing flag values as it goes.
  ParseResult Parse(std::vector<std::string> args);

  // What a command writes for `result` to Output(), and the exit status it ends with:
  // nothing for kOk; the listing and 0 for kHelp; the message line, the listing and 2 for kError.
  std::optional<int> ReportOutcome(const ParseResult& result);

  // "Usage of <name>:\n" and the flag listing.
  std::string UsageText() const;
  // The flag listing alone, sorted by name.
  std::string Defaults() const;

  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return args_; }
  bool Parsed() const { return parsed_; }
  const std::string& Name() const { return name_; }

  // Applied to argument text that a complaint repeats ("bad flag syntax: ...", "flag provided but
  // not defined: ..."), so that a secret typed where a flag was expected is not echoed as it is.
  void SetRedactor(DefaultDisplay redact) { redact_ = std::move(redact); }

  // Where ReportOutcome() writes; standard error unless set.
  void SetOutput(std::ostream& out) { out_ = &out; }
  std::ostream& Output() const;

 private:
  struct Flag {
    std::string usage;
    std::string default_value;
    std::string value;
    DefaultDisplay display;
  };

  // Consumes one flag from args_ at `pos`. Returns true when a flag was taken, false when parsing
  // ends (then `result` says why).
  bool ParseOne(size_t& pos, ParseResult& result);
  std::string Redact(std::string_view text) const;

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;  // sorted, and node addresses are stable
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::ostream* out_ = nullptr;
  DefaultDisplay redact_;
};

}  // namespace flag
