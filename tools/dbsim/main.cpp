// dbsim: a MySQL-protocol simulator of the database under test, with fault injection.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tools/dbsim/logline.h"
#include "tools/dbsim/options.h"
#include "tools/dbsim/server.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = dbsim::ParseOptions(args, std::getenv("DBSIM_PASSWORD"));
  if (!opts) {
    std::fprintf(stderr, "dbsim: %s\n", opts.error().Message().c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(dbsim::HelpText().c_str(), stdout);
    return 0;
  }
  // Signals are taken synchronously by the main thread; every other thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  dbsim::Server server(*opts);
  if (auto e = server.Start()) {
    dbsim::Logf("start failed: {}", e.Message());
    return 1;
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  int sig = 0;
  // SIGUSR1 crashes and restarts the primary (a test's kill -9 and restart); the others stop.
  while (sigwait(&set, &sig) == 0 && sig == SIGUSR1) server.CrashPrimary();
  dbsim::Logf("signal {}: stopping", sig);
  server.Stop();
  dbsim::LogLine("stopped");
  return 0;
}
