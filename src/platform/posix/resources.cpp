#include "platform/resources.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace garrowin::platform {
namespace {

// Reads a whole small /proc file into `out` with plain system calls (a
// process that ends mid-read makes the read fail, which is no error here).
bool readProcFile(const char* path, std::string& out) {
  out.clear();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    return n == 0;
  }
}

struct ProcStat {
  long pgid = 0;
  long session = 0;
  unsigned long long ticks = 0;  // utime + stime + cutime + cstime
  long threads = 1;
  long long rssPages = 0;
};

// Fields after the command name, which may itself hold spaces and ")":
// state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
// utime stime cutime cstime priority nice num_threads itrealvalue starttime
// vsize rss.
bool parseStat(const std::string& text, ProcStat& st) {
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  const char* p = text.c_str() + close + 1;
  char* end = nullptr;
  long long field[22];
  while (*p == ' ') ++p;
  ++p;  // the state letter
  for (int i = 0; i < 21; ++i) {
    field[i] = std::strtoll(p, &end, 10);
    if (end == p) return false;
    p = end;
  }
  // field[0] is ppid, so field[k] is the (k + 4)th field of the file.
  st.pgid = static_cast<long>(field[1]);
  st.session = static_cast<long>(field[2]);
  st.ticks = static_cast<unsigned long long>(field[10] + field[11] + field[12] + field[13]);
  st.threads = static_cast<long>(field[16]);
  st.rssPages = field[20];
  return true;
}

// Appends the pids listed in a children file ("12 34 ") to `out`.
void appendChildren(const char* path, std::string& scratch, std::vector<long>& out) {
  if (!readProcFile(path, scratch)) return;
  const char* p = scratch.c_str();
  char* end = nullptr;
  for (;;) {
    const long pid = std::strtol(p, &end, 10);
    if (end == p) break;
    if (pid > 0) out.push_back(pid);
    p = end;
  }
}

// Appends the children of every thread of process `pid`.
void childrenOf(const std::string& pid, long threads, std::string& scratch, std::vector<long>& out) {
  const std::string task = "/proc/" + pid + "/task/";
  if (threads == 1) {
    appendChildren((task + pid + "/children").c_str(), scratch, out);
    return;
  }
  DIR* dir = ::opendir(task.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
      appendChildren((task + entry->d_name + "/children").c_str(), scratch, out);
  }
  ::closedir(dir);
}

// The kernel lists children only when built with CONFIG_PROC_CHILDREN.
bool childrenFilesOffered() {
  static const bool offered = [] {
    const std::string own = "/proc/self/task/" + std::to_string(::getpid()) + "/children";
    return ::access(own.c_str(), R_OK) == 0;
  }();
  return offered;
}

struct Totals {
  unsigned long long ticks = 0;
  unsigned long long rssPages = 0;
  int processes = 0;
};

void count(const ProcStat& st, long leader, Totals& totals) {
  if (st.pgid != leader) return;
  totals.ticks += st.ticks;
  totals.rssPages += static_cast<unsigned long long>(std::max(0LL, st.rssPages));
  ++totals.processes;
}

// Every process of the machine, for a kernel without children files.
void scanAll(long leader, long session, Totals& totals) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  std::string text;
  ProcStat st;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    if (readProcFile(path.c_str(), text) && parseStat(text, st) && st.session == session)
      count(st, leader, totals);
  }
  ::closedir(dir);
}

}  // namespace

Status sampleGroup(const Process& process, GroupUsage& usage) {
  usage = {};
  const long leader = process.group().leader;
  // The child joined a new group but kept the manager's session, and no
  // process can move into a session other than its own: a process in
  // another session, and all it starts, is outside the group.
  const long session = ::getsid(0);
  Totals totals;
  std::string scratch;
  std::vector<long> pending;
  if (!childrenFilesOffered()) {
    scanAll(leader, session, totals);
  } else {
    childrenOf(std::to_string(::getpid()), 0, scratch, pending);
    // A process that moves to another parent during the walk can be listed
    // twice; it is counted once.
    std::vector<long> seen;
    ProcStat st;
    while (!pending.empty()) {
      const long pid = pending.back();
      pending.pop_back();
      const auto at = std::lower_bound(seen.begin(), seen.end(), pid);
      if (at != seen.end() && *at == pid) continue;
      seen.insert(at, pid);
      const std::string name = std::to_string(pid);
      if (!readProcFile(("/proc/" + name + "/stat").c_str(), scratch) || !parseStat(scratch, st)) continue;
      if (st.session != session) continue;
      count(st, leader, totals);
      childrenOf(name, st.threads, scratch, pending);
    }
  }
  static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  static const long pageSize = ::sysconf(_SC_PAGESIZE);
  usage.cpuSeconds = static_cast<double>(totals.ticks) / static_cast<double>(ticksPerSecond > 0 ? ticksPerSecond : 100);
  usage.residentBytes = totals.rssPages * static_cast<unsigned long long>(pageSize > 0 ? pageSize : 4096);
  usage.processes = totals.processes;
  return {};
}

}  // namespace garrowin::platform
