/*
 * Ties a server to the object's lifetime through a script: the constructor makes a fresh folder,
 * starts the server and asks for its DSN, and the destructor stops it.
 */
#include "tests/e2e/support/script_server.h"

#include <stdlib.h>
#include <unistd.h>

#include "tests/e2e/support/output.h"

namespace e2e {

ScriptServer::ScriptServer(std::string script, const std::string& stem, std::vector<std::string> startArgs,
                           std::chrono::milliseconds startTimeout, std::chrono::milliseconds stopTimeout)
    : script_(std::move(script)), stopTimeout_(stopTimeout) {
  std::string tmpl = "/tmp/" + stem + ".XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return;
  root_ = tmpl;
  dir_ = root_ + "/server";
  const Outcome started = Script("start", startArgs, startTimeout);
  log_ = started.err;
  // After a failed start the DSN is not asked for, but log_ already holds the script's standard
  // error.
  if (started.status != 0) return;
  dsn_ = FirstLine(Script("dsn").out);
}

ScriptServer::~ScriptServer() {
  if (root_.empty()) return;
  Script("stop", {}, stopTimeout_);
  // rmdir removes only an empty folder, so anything left in it stays on disk.
  rmdir(root_.c_str());
}

Outcome ScriptServer::Script(const std::string& command, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout) const {
  std::vector<std::string> argv = {script_, command, dir_};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, Within(timeout));
}

}  // namespace e2e
