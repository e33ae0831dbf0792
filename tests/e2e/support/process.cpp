#include "tests/e2e/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace e2e {

namespace {

std::vector<std::string> BuildEnv(const RunOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : opts.unset) env.erase(name);
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Whether the main thread of `pid` blocks `sig`, from its SigBlk line.
bool Blocks(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("SigBlk:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  return false;
}

}  // namespace

Outcome Run(const std::vector<std::string>& argv, const RunOptions& opts) {
  Outcome result;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    result.err = "pipe failed";
    return result;
  }
  std::vector<std::string> envStrings = BuildEnv(opts);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);

  const auto started = std::chrono::steady_clock::now();
  auto deadline = started + opts.timeout;
  size_t nextSignal = 0;
  bool interrupted = false;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !result.timedOut) {
      kill(pid, opts.killSignal);
      result.timedOut = true;
      // The process may still write on its way out; read until it closes its ends, bounded.
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      continue;
    }
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    int64_t wait = std::min<int64_t>(left.count(), opts.interrupt ? 100 : 1000);
    if (opts.interrupt && !interrupted && !result.timedOut && opts.interrupt->load()) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    if (nextSignal < opts.signals.size() && !result.timedOut) {
      const TimedSignal& s = opts.signals[nextSignal];
      const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(started + s.after -
                                                                             std::chrono::steady_clock::now());
      if (due.count() > 0) {
        wait = std::min<int64_t>(wait, due.count());
      } else if (!s.onceBlocked || Blocks(pid, s.number)) {
        kill(pid, s.number);
        nextSignal++;
        continue;
      } else {
        wait = std::min<int64_t>(wait, 1);
      }
    }
    int n = poll(fds, 2, static_cast<int>(wait));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
  return result;
}

namespace {

// This test program's folder for the files it writes, removed when the program ends, so that
// repeated runs leave nothing in the temporary folder. Forked children leave by _exit and never
// run the destructor.
class TempFolder {
 public:
  TempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::filesystem::path(tmp ? tmp : "/tmp") / ("transfer-e2e-" + std::to_string(getpid()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

std::string WriteTempFile(const std::string& name, const std::string& text) {
  static TempFolder dir;
  std::filesystem::path p = dir.Path() / name;
  std::ofstream(p) << text;
  return p.string();
}

RunOptions Within(std::chrono::milliseconds timeout) {
  RunOptions opts;
  opts.timeout = timeout;
  return opts;
}

}  // namespace e2e
