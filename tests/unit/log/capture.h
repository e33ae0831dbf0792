// Test helpers: an in-memory writer that records each call, and a scope that sends the process's
// standard error to a file and reads it back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/log/log.h"

namespace logtest {

// Records every call of the writer. The logger serialises the calls, so no lock is taken here:
// a missing lock in the logger shows up as a data race under TSan.
struct Recorder {
  std::vector<std::string> calls;
  logging::Writer Writer() {
    return [this](std::string_view text) { calls.emplace_back(text); };
  }
};

class StderrToFile {
 public:
  StderrToFile() : path_(testing::TempDir() + "log_stderr_" + std::to_string(getpid())) {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToFile() {
    Restore();
    std::remove(path_.c_str());
  }
  // Puts standard error back and returns what was written meanwhile.
  std::string Take() {
    Restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

}  // namespace logtest
