// A plugin's shared services over a scripted server, and a logger whose lines the test reads.
#pragma once

#include <gtest/gtest.h>

#include "pkg/logutils/ctx.h"
#include "pkg/transfer/core/services.h"
#include "pkg/transfer/observe/journal.h"
#include "pkg/transfer/observe/metrics.h"
#include "pkg/transfer/txn/session_hint.h"
#include "tests/support/account_rows.h"
#include "tests/support/log_capture.h"
#include "tests/support/mysql/fake.h"

namespace transfer::checkstest {

struct PluginFixture : ::testing::Test {
  std::shared_ptr<mysql::FakeServer> server = mysql::FakeServer::New();
  std::shared_ptr<Config> conf = std::make_shared<Config>();
  Services p;
  testsupport::LogCapture log;
  context::Context ctx = logutils::WithLogger(context::Context(), log.Logger());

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
  }
  // Statements without the opening one, which is drawn at random.
  std::vector<std::string> AfterOpening() {
    auto t = server->Texts();
    if (!t.empty() && (t[0] == "BEGIN" || t[0] == "START TRANSACTION READ ONLY ")) t.erase(t.begin());
    return t;
  }
};

}  // namespace transfer::checkstest
