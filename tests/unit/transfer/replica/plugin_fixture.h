// Shared pieces of the plugin tests: a primary and a replica (two scripted servers under real
// pools), a timestamp source that hands out known values, a log that can be read back, and a
// global record of the statements both servers received, in the order they arrived.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/logutils/ctx.h"
#include "pkg/ssot/ssot.h"
#include "pkg/transfer/run/catalogue.h"
#include "pkg/transfer/core/services.h"
#include "tests/support/mysql/fake.h"
#include "tests/unit/log/entry_parser.h"

namespace plugintest {

// Timestamps start, start + step, ...: a test knows every value the code under test draws.
class CountingTSO final : public transfer::TSO {
 public:
  explicit CountingTSO(int64_t start, int64_t step = 100) : next_(start), step_(step) {}
  int64_t Next() override { return next_.fetch_add(step_); }
  int64_t Start() const override { return 0; }

 private:
  std::atomic<int64_t> next_;
  int64_t step_;
};

inline mysql::FakeResult AccountRows(std::vector<std::array<int64_t, 3>> rows) {
  std::vector<std::vector<std::optional<std::string>>> out;
  for (auto& r : rows) out.push_back({std::to_string(r[0]), std::to_string(r[1]), std::to_string(r[2])});
  return mysql::FakeResult::Rows({"id", "balance", "version"}, std::move(out));
}

// Entries written through the context's logger, parsed back.
class LogCapture {
 public:
  logging::Logger Logger() {
    return logging::Logger::Development([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  std::vector<logtest::Entry> Entries() const {
    std::lock_guard lk(mu_);
    std::vector<logtest::Entry> out;
    for (const auto& l : lines_) {
      auto e = logtest::ParseEntry(l);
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

inline std::optional<std::string> FieldOf(const logtest::Entry& e, std::string_view key) {
  if (!e.fields) return std::nullopt;
  for (const auto& m : *e.fields) {
    if (m.key == key) return m.value;
  }
  return std::nullopt;
}

// The servers and services of one test; loops over cases make one per case.
struct World {
  std::shared_ptr<mysql::FakeServer> primary = mysql::FakeServer::New();
  std::shared_ptr<mysql::FakeServer> replicaServer = mysql::FakeServer::New();
  std::shared_ptr<transfer::Connector> connector = transfer::NewConnector(primary->NewPool());
  std::shared_ptr<transfer::Connector> replica = transfer::NewConnector(replicaServer->NewPool());
  std::shared_ptr<CountingTSO> tso = std::make_shared<CountingTSO>(1000);
  std::shared_ptr<transfer::Config> conf = std::make_shared<transfer::Config>();
  std::shared_ptr<transfer::SessionHint> sessionHint = transfer::NewSessionHint();
  std::shared_ptr<ssot::Source> source = ssot::NewMemSsot({{10, 0}, {10, 0}});
  LogCapture log;
  context::Context ctx = logutils::WithLogger(context::Context(), log.Logger());
  const std::string traceId = "c0ffee00000000000000";

  // "M:" or "S:" and the statement, for both servers in arrival order.
  std::vector<std::string> Order() const {
    std::lock_guard lk(orderMu_);
    return order_;
  }

  World() {
    conf->row_count = 2;
    conf->initial_balance = 10;
    primary->SetHandler(Recorder("M:"));
    replicaServer->SetHandler(Recorder("S:"));
  }

  transfer::Services Base() {
    return transfer::Services{.connector = connector,
                              .tso = tso,
                              .sourceTruth = source,
                              .conf = conf,
                              .globals = transfer::NewGlobals(),
                              .metrics = std::make_shared<transfer::Metrics>(),
                              .sessionHint = sessionHint,
                              .journal = nullptr,
                              .replica = replica,
                              .downstream = replica};
  }

  // The catalogue's plugin `name` over these services, which the world keeps while it lives.
  std::unique_ptr<transfer::Plugin> Make(std::string_view name) {
    services_.push_back(std::make_unique<transfer::Services>(Base()));
    auto plugin = transfer::NewPlugin(name, *services_.back());
    EXPECT_TRUE(plugin) << "no plugin " << name;
    return plugin;
  }

  // Every dedicated connection was given back.
  void ExpectNothingInUse() {
    for (auto* c : {connector.get(), replica.get()}) {
      auto s = c->Raw().GetStats();
      EXPECT_EQ(s.open, s.idle);
    }
  }

 private:
  mysql::FakeServer::Handler Recorder(std::string tag) {
    return [this, tag](const mysql::FakeStatement& s) -> std::optional<mysql::FakeResult> {
      std::lock_guard lk(orderMu_);
      order_.push_back(tag + s.text);
      return std::nullopt;
    };
  }
  mutable std::mutex orderMu_;
  std::vector<std::string> order_;
  std::vector<std::unique_ptr<transfer::Services>> services_;
};

// Tests with one world.
struct PluginFixture : ::testing::Test, World {};

}  // namespace plugintest
