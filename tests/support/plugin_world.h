// The world of the plugin tests of several folders: a primary and a replica (two scripted servers
// under real pools), the services over them, and a record of the statements both servers received,
// in the order they arrived. A world belongs to one test; its plugins may run on other threads.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/logutils/ctx.h"
#include "pkg/ssot/ssot.h"
#include "pkg/transfer/core/services.h"
#include "pkg/transfer/failure/failure.h"
#include "pkg/transfer/observe/journal.h"
#include "pkg/transfer/observe/metrics.h"
#include "pkg/transfer/run/catalogue.h"
#include "pkg/transfer/txn/session_hint.h"
#include "tests/support/account_rows.h"
#include "tests/support/log_capture.h"
#include "tests/support/mysql/fake.h"
#include "tests/support/tso.h"

namespace plugintest {

// The servers and services of one test; loops over cases make one per case.
struct World {
  std::shared_ptr<mysql::FakeServer> primary = mysql::FakeServer::New();
  std::shared_ptr<mysql::FakeServer> replicaServer = mysql::FakeServer::New();
  std::shared_ptr<transfer::Connector> connector = transfer::NewConnector(primary->NewPool());
  std::shared_ptr<transfer::Connector> replica = transfer::NewConnector(replicaServer->NewPool());
  std::shared_ptr<testsupport::CountingTSO> tso = std::make_shared<testsupport::CountingTSO>(1000, 100);
  std::shared_ptr<transfer::Config> conf = std::make_shared<transfer::Config>();
  std::shared_ptr<transfer::SessionHint> sessionHint = transfer::NewSessionHint();
  std::shared_ptr<ssot::Source> source = ssot::NewMemSsot({{10, 0}, {10, 0}});
  testsupport::LogCapture log;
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

  // A round that could not read: what it returns is a read failure for the runner to count, whose
  // text starts with `logged`; it wrote nothing itself and gave every connection back.
  void ExpectReadFailure(const errors::Error& err, std::string_view logged) {
    EXPECT_TRUE(transfer::IsReadFailure(err)) << err.Message();
    EXPECT_TRUE(err.Message().starts_with(logged)) << err.Message();
    EXPECT_TRUE(log.Entries().empty());
    ExpectNothingInUse();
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

// A case of a read that fails: what breaks it in a world W, and how the failure's text starts.
template <class W>
struct ReadFailureCase {
  std::string name;
  std::function<void(W&)> breakIt;
  std::string logged;
};

// Tests with one world.
struct PluginFixture : ::testing::Test, World {};

}  // namespace plugintest
