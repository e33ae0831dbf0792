// A plugin's shared services over a scripted server, and a logger whose lines the test reads.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "pkg/logutils/ctx.h"
#include "pkg/transfer/core/services.h"
#include "tests/support/mysql/fake.h"

namespace transfer::testing {

inline mysql::FakeResult AccountRows(const std::vector<std::array<int64_t, 3>>& rows) {
  std::vector<std::vector<std::optional<std::string>>> out;
  for (auto& r : rows) out.push_back({std::to_string(r[0]), std::to_string(r[1]), std::to_string(r[2])});
  return mysql::FakeResult::Rows({"id", "balance", "version"}, std::move(out));
}

struct PluginFixture : ::testing::Test {
  std::shared_ptr<mysql::FakeServer> server = mysql::FakeServer::New();
  std::shared_ptr<Config> conf = std::make_shared<Config>();
  Services p;
  std::mutex mu;
  std::vector<std::string> lines;
  context::Context ctx;

  PluginFixture() {
    conf->row_count = 3;
    conf->initial_balance = 100;
    p.connector = NewConnector(server->NewPool());
    p.tso = NewTSO();
    p.sourceTruth = ssot::NewMemSsot({{100, 0}, {100, 0}, {100, 0}});
    p.conf = conf;
    p.globals = NewGlobals();
    p.metrics = std::make_shared<Metrics>();
    p.sessionHint = std::make_shared<SessionHint>();
    ctx = logutils::WithLogger(context::Context(), logging::Logger::Development([this](std::string_view l) {
                                 std::lock_guard lk(mu);
                                 lines.emplace_back(l);
                               }));
  }
  size_t Logged(std::string_view needle) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  // Statements without the opening one, which is drawn at random.
  std::vector<std::string> AfterOpening() {
    auto t = server->Texts();
    if (!t.empty() && (t[0] == "BEGIN" || t[0] == "START TRANSACTION READ ONLY ")) t.erase(t.begin());
    return t;
  }
};

}  // namespace transfer::testing
