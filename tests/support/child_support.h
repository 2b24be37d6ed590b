// Helpers for the tests that run child processes: the scripted child
// fixture, process liveness as /proc tells it, and pid files.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace testing_support {

// The fixture that runs its --config file as a script (tests/fixtures/scripted_child.cpp).
inline std::string scriptedChild() { return std::string(FIXTURE_DIR) + "/scripted_child"; }

// Lines joined with line feeds, the form the scripted child reads.
inline std::string script(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// The text of /proc/<pid>/stat, or "" when the process is gone. Read with
// plain system calls: a process that vanishes mid-read makes the read fail
// with ESRCH, which a standard stream turns into an exception.
inline std::string procStat(const std::string& pid) {
  int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// True when `pid` no longer runs: no such process, or only its zombie is
// left (an orphan's zombie may wait for an init that does not reap).
inline bool processGone(int pid) {
  const std::string all = procStat(std::to_string(pid));
  auto close = all.rfind(')');
  if (close == std::string::npos || close + 2 >= all.size()) return true;
  char state = all[close + 2];
  return state == 'Z' || state == 'X';
}

// The state letter of `pid` in /proc ('R', 'S', 'Z', ...), or 0 when absent.
inline char processState(int pid) {
  const std::string all = procStat(std::to_string(pid));
  auto close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? 0 : all[close + 2];
}

// The parent process id of `pid`, or 0 when it is gone.
inline int parentOf(int pid) {
  const std::string all = procStat(std::to_string(pid));
  auto close = all.rfind(')');
  return close == std::string::npos || close + 4 >= all.size() ? 0 : std::atoi(all.c_str() + close + 4);
}

// True when `sig` waits, blocked, to be delivered to `pid` (as /proc shows
// the pending sets of the process and of its main thread).
inline bool signalPending(int pid, int sig) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  const std::string status(buf);
  for (const char* key : {"\nSigPnd:", "\nShdPnd:"}) {
    auto at = status.find(key);
    if (at == std::string::npos) continue;
    const unsigned long long set = std::strtoull(status.c_str() + at + 8, nullptr, 16);
    if (set & (1ULL << (sig - 1))) return true;
  }
  return false;
}

// Waits for a pid file written by the fixture; 0 when none appeared.
inline int waitPidFile(const std::string& path,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  int pid = 0;
  waitFor([&] {
    if (!fileExists(path)) return false;
    pid = std::atoi(readFile(path).c_str());
    return pid > 0;
  }, limit);
  return pid;
}

// The running (not zombie) children of this process whose command name is
// `name`, as /proc lists them.
inline std::vector<int> liveChildren(const std::string& name) {
  std::vector<int> pids;
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  const int self = static_cast<int>(getpid());
  while (dirent* e = readdir(proc)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string all = procStat(e->d_name);
    auto open = all.find('('), close = all.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= all.size()) continue;
    const std::string comm = all.substr(open + 1, close - open - 1);
    const char state = all[close + 2];
    const int ppid = std::atoi(all.c_str() + close + 4);
    if (ppid == self && comm == name && state != 'Z' && state != 'X') pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

// Kills `pid` if it still runs, for cleanup after a failed expectation.
inline void killIfRunning(int pid) {
  if (pid > 0 && !processGone(pid)) ::kill(pid, SIGKILL);
}

}  // namespace testing_support
