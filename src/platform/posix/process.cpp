#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/posix/path_search.h"

extern char** environ;

namespace garrowin::platform {
namespace {

std::string errorText(int err) { return std::strerror(err); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves a descriptor to 3 or above, so that the dup2 of the file actions can
// never overwrite another pipe end when the manager runs with 0, 1 or 2 closed.
bool liftAboveStdio(int& fd) {
  if (fd > 2) return true;
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  ::close(fd);
  fd = lifted;
  return true;
}

// pipe2 with both ends close-on-exec and above the standard descriptors.
int makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  if (!liftAboveStdio(fds[0]) || !liftAboveStdio(fds[1])) {
    int err = errno;
    closeFd(fds[0]);
    closeFd(fds[1]);
    return err;
  }
  return 0;
}

std::string describeWaitStatus(int status, bool* success) {
  char text[128];
  *success = false;
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    *success = code == 0;
    if (code < 65536) std::snprintf(text, sizeof text, "exit status %d", code);
    else std::snprintf(text, sizeof text, "exit status 0x%x", static_cast<unsigned>(code));
  } else if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::snprintf(text, sizeof text, "terminated by signal %d (%s)", sig, ::strsignal(sig));
  } else {
    std::snprintf(text, sizeof text, "exit status 0x%x", static_cast<unsigned>(status));
  }
  return text;
}

// The program search: absolute PATH entries only.
bool lookPath(const std::string& name, std::string* found) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  *found = posix::findInPath(name, path);
  return !found->empty();
}

class PosixProcess;

// The read end of one output pipe. The exit descriptor becomes readable
// (hang-up) when the child has been reaped; from then on only the bytes
// that were already waiting are handed out.
class PipeStream final : public OutputStream {
 public:
  PipeStream(int fd, int exitFd) : fd_(fd), exitFd_(exitFd) {}
  ~PipeStream() override { closeFd(fd_); }

  StreamRead read(char* buffer, std::size_t capacity, int timeoutMs) override {
    if (draining_) return drain(buffer, capacity);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
      int wait = -1;
      if (timeoutMs >= 0) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        wait = left > 0 ? static_cast<int>(left) : 0;
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {exitFd_, POLLIN, 0}};
      int n = ::poll(fds, 2, wait);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {ReadStatus::Error, 0};
      }
      // The exit is looked at first: a grandchild that writes without pause
      // must not keep the reader from noticing that the child is gone.
      if (fds[1].revents != 0) {
        startDrain();
        return drain(buffer, capacity);
      }
      if (fds[0].revents != 0) {
        ssize_t got = ::read(fd_, buffer, capacity);
        if (got > 0) return {ReadStatus::Data, static_cast<std::size_t>(got)};
        if (got == 0) return {ReadStatus::End, 0};
        if (errno == EAGAIN || errno == EINTR) continue;
        return {ReadStatus::Error, 0};
      }
      if (n == 0 && wait >= 0 && Clock::now() >= deadline) return {ReadStatus::Timeout, 0};
    }
  }

 private:
  void startDrain() {
    draining_ = true;
    int waiting = 0;
    // What sits in the pipe now is all the child wrote; later bytes can come
    // only from a process that outlived it.
    if (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0) waiting = 1 << 20;
    budget_ = static_cast<std::size_t>(waiting);
  }

  StreamRead drain(char* buffer, std::size_t capacity) {
    for (;;) {
      if (budget_ == 0) return {ReadStatus::End, 0};
      ssize_t got = ::read(fd_, buffer, capacity < budget_ ? capacity : budget_);
      if (got > 0) {
        budget_ -= static_cast<std::size_t>(got);
        return {ReadStatus::Data, static_cast<std::size_t>(got)};
      }
      if (got == 0 || errno == EAGAIN) return {ReadStatus::End, 0};
      if (errno == EINTR) continue;
      return {ReadStatus::Error, 0};
    }
  }

  int fd_;
  int exitFd_;  // owned by the process
  bool draining_ = false;
  std::size_t budget_ = 0;
};

class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, int outFd, int errFd, int exitRead, int exitWrite)
      : pid_(pid), exitRead_(exitRead), exitWrite_(exitWrite),
        out_(outFd, exitRead), err_(errFd, exitRead) {}

  ~PosixProcess() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!reaped_) {
        ::kill(-pid_, SIGKILL);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
      }
    }
    closeFd(exitWrite_);
    closeFd(exitRead_);
  }

  int pid() const override { return pid_; }
  OutputStream& standardOutput() override { return out_; }
  OutputStream& standardError() override { return err_; }

  void waitUntilExited() override {
    if (reaped_.load()) return;
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return;  // reap() reports the failure
    }
  }

  ExitStatus reap() override {
    waitUntilExited();
    std::lock_guard<std::mutex> lock(mu_);
    if (reaped_.load()) return exit_;
    // The exited leader still holds its id, so the group id cannot have been
    // taken by a stranger yet.
    if (signalled_) ::kill(-pid_, SIGKILL);
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
      exit_ = {false, errorText(errno)};
    } else {
      bool success = false;
      exit_.description = describeWaitStatus(status, &success);
      exit_.success = success;
    }
    reaped_.store(true);
    closeFd(exitWrite_);  // wakes the readers
    return exit_;
  }

  bool reaped() const override { return reaped_.load(); }

  bool interruptGroup() override { return signalGroup(SIGINT); }
  bool killGroup() override { return signalGroup(SIGKILL); }

 private:
  bool signalGroup(int sig) {
    std::lock_guard<std::mutex> lock(mu_);
    if (reaped_.load()) return false;
    if (::kill(-pid_, sig) != 0) return false;
    signalled_ = true;
    return true;
  }

  const pid_t pid_;
  std::mutex mu_;  // serialises signals against the reap
  std::atomic<bool> reaped_{false};
  bool signalled_ = false;  // guarded by mu_
  ExitStatus exit_;         // guarded by mu_
  int exitRead_;
  int exitWrite_;           // guarded by mu_; closed by the reap
  PipeStream out_;
  PipeStream err_;
};

struct SpawnResources {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int exit[2] = {-1, -1};
  ~SpawnResources() {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &exit[0], &exit[1]}) closeFd(*fd);
  }
};

SpawnResult failure(SpawnStage stage, int err) {
  SpawnResult r;
  r.failedAt = stage;
  r.error = errorText(err);
  return r;
}

}  // namespace

SpawnResult spawnProcess(const std::string& program, const std::vector<std::string>& args) {
  SpawnResources res;
  if (int e = makePipe(res.out)) return failure(SpawnStage::StdoutPipe, e);
  if (int e = makePipe(res.err)) return failure(SpawnStage::StderrPipe, e);
  if (int e = makePipe(res.exit)) return failure(SpawnStage::Launch, e);

  std::string path = program;
  if (program.find('/') == std::string::npos && !lookPath(program, &path)) {
    SpawnResult r;
    r.error = "executable file not found in $PATH";
    return r;
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, res.out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, res.err[1], 2);
  // Every descriptor of the manager is close-on-exec already; this catches
  // any that a library opened without the flag.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return failure(SpawnStage::Launch, rc);

  // Only the child keeps the write ends; the reads must never block once
  // poll has reported the pipe.
  closeFd(res.out[1]);
  closeFd(res.err[1]);
  for (int fd : {res.out[0], res.err[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  SpawnResult r;
  r.process = std::make_shared<PosixProcess>(pid, res.out[0], res.err[0], res.exit[0], res.exit[1]);
  res.out[0] = res.err[0] = res.exit[0] = res.exit[1] = -1;
  return r;
}

}  // namespace garrowin::platform
