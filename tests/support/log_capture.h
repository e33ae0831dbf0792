// A logger whose entries a test reads back, as raw lines or parsed into entries, and the check
// that a step logged exactly one error. Every member locks, so code under test may log from any
// thread while the test reads; the capture must outlive every logger it handed out.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/log/log.h"
#include "tests/support/log_entry.h"

namespace testsupport {

class LogCapture {
 public:
  logging::Logger Logger() {
    return logging::Logger::Development([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }

  // Every entry as written, stack traces included.
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The entries that contain `needle`.
  std::vector<std::string> Matching(std::string_view needle) const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t Count(std::string_view needle) const { return Matching(needle).size(); }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

  // Every entry parsed back; an entry a reader could not parse fails the test.
  std::vector<Entry> Entries() const {
    std::vector<Entry> out;
    for (const auto& l : Lines()) {
      auto e = ParseEntry(l);
      EXPECT_TRUE(e) << "unparsable log entry: " << l;
      if (e) out.push_back(*e);
    }
    return out;
  }
  // "LEVEL message" of every entry, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& e : Entries()) out.push_back(e.level + " " + e.message);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// `entries` is one ERROR entry with `message` whose "error" field is `error`.
inline ::testing::AssertionResult OneErrorLogged(std::span<const Entry> entries, std::string_view message,
                                                 std::string_view error) {
  if (entries.size() != 1) return ::testing::AssertionFailure() << entries.size() << " entries, want one error";
  const Entry& e = entries[0];
  if (e.level != "ERROR") return ::testing::AssertionFailure() << "level " << e.level << ", want ERROR";
  if (e.message != message) return ::testing::AssertionFailure() << "message \"" << e.message << "\"";
  const auto got = FieldOf(e, "error");
  if (got != error) return ::testing::AssertionFailure() << "error field \"" << got.value_or("(none)") << "\"";
  return ::testing::AssertionSuccess();
}

}  // namespace testsupport
