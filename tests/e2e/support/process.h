// Runs a program as a user would, for end-to-end tests: arguments, extra environment, and its
// standard output, standard error and exit status captured whole. One call per thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace e2e {

struct Outcome {
  int status = -1;     // exit status, or 128 + signal number
  std::string out;     // standard output
  std::string err;     // standard error
  bool timedOut = false;
};

// A signal sent to the program while it runs, `after` its start. With `onceBlocked`, not before the
// program has blocked it: before main, the dynamic loader of a loaded machine can take longer than
// `after`, and a signal then ends any program.
struct TimedSignal {
  int number;
  std::chrono::milliseconds after;
  bool onceBlocked = true;
};

struct RunOptions {
  std::map<std::string, std::string> env;    // set (empty value: set to empty)
  std::vector<std::string> unset;            // removed from the environment
  std::chrono::milliseconds timeout{60000};  // then killSignal and timedOut
  int killSignal = 9;                        // SIGKILL
  std::string cwd;
  std::vector<TimedSignal> signals;          // sent in this order, before the timeout
  // Once it turns true, SIGINT, as a user's Ctrl-C at a moment only the test knows; read every 100 ms.
  const std::atomic<bool>* interrupt = nullptr;
};

Outcome Run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Options that only set the timeout.
RunOptions Within(std::chrono::milliseconds timeout);

// A file under the test's temporary folder with `text` in it; returns its path.
std::string WriteTempFile(const std::string& name, const std::string& text);

}  // namespace e2e
