#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/exit_code.h"
#include "platform/mutex.h"
#include "platform/posix/path_search.h"
#include "platform/posix/spawner.h"
#include "platform/wait_timeout.h"

extern char** environ;

namespace garrowin::platform {
namespace {

std::string errorText(int err) { return std::strerror(err); }

IoResult readError(const char* call, int err) {
  return {IoOutcome::Error, 0, Status::failed(std::string(call) + ": " + errorText(err), err)};
}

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

// An output pipe holds kPipeBytes rather than the system's 64 KiB, so that a
// child writing in bursts seldom waits for the reader and the reader takes
// whole buffers without sleeping between them. Where the system refuses
// (the per-user limit of pipe memory), the pipe keeps its size.
constexpr int kPipeBytes = 1 << 20;

void widenPipe(int fd) { (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes); }

std::string describeWaitStatus(int status, bool* success) {
  *success = false;
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    *success = code == 0;
    return describeExitCode(static_cast<std::uint32_t>(code));
  }
  char text[128];
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    std::snprintf(text, sizeof text, "terminated by signal %d (%s)", sig, ::strsignal(sig));
  } else {
    std::snprintf(text, sizeof text, "exit status 0x%x", static_cast<unsigned>(status));
  }
  return text;
}

// The program search: absolute PATH entries only (none without a PATH).
Result<std::string> lookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  return posix::findInPath(name, path ? path : "");
}

class PosixProcess;

// The hold of a hand-over (Process::hold), shared by the process and its two
// streams: asked, the readers see it between two reads (the event wakes a
// reader that waits in poll), hand over their unfinished line and park.
struct ReadHold {
  int wakeFd = -1;  // an eventfd, readable while a hold is asked
  std::atomic<bool> asked{false};
  Mutex mu;  // a leaf
  std::condition_variable changed;  // with mu
  int stopped GW_GUARDED_BY(mu) = 0;  // readers parked or at their stream's end
};

// The read end of one output pipe. The exit descriptor becomes readable
// (hang-up) when the child has been reaped; from then on only the bytes
// that were already waiting are handed out.
class PipeStream final : public OutputStream {
 public:
  // `reaped` is the process's flag, set before the exit descriptor is closed.
  PipeStream(int fd, int exitFd, const std::atomic<bool>& reaped, ReadHold& hold, std::string carried)
      : fd_(fd), exitFd_(exitFd), reaped_(reaped), hold_(hold), carried_(std::move(carried)) {}
  ~PipeStream() override { closeFd(fd_); }

  int fd() const { return fd_; }

  IoResult read(char* buffer, std::size_t capacity, int timeoutMs) override {
    const IoResult r = readOnce(buffer, capacity, timeoutMs);
    if (r.outcome == IoOutcome::Ended || r.outcome == IoOutcome::Error) {
      MutexLock lock(hold_.mu);
      if (!ended_) ++hold_.stopped;
      ended_ = true;
      hold_.changed.notify_all();
    }
    return r;
  }

  void park(std::string_view tail) override {
    MutexLock lock(hold_.mu);
    tail_.assign(tail);
    ++hold_.stopped;
    hold_.changed.notify_all();
    while (hold_.asked.load()) lock.wait(hold_.changed);
    --hold_.stopped;
  }

  // The line the parked reader had begun; under the hold's lock.
  std::string tail() const GW_NO_THREAD_SAFETY_ANALYSIS { return tail_; }

 private:
  IoResult readOnce(char* buffer, std::size_t capacity, int timeoutMs) {
    // The line the last image's reader had begun comes first.
    if (!carried_.empty()) {
      const std::size_t n = carried_.size() < capacity ? carried_.size() : capacity;
      std::memcpy(buffer, carried_.data(), n);
      carried_.erase(0, n);
      return {IoOutcome::Data, n};
    }
    if (draining_) return drain(buffer, capacity);
    if (hold_.asked.load()) return {IoOutcome::Held, 0};
    // A read that filled the buffer leaves more waiting, most likely: a
    // flood is read without a poll (and without the sleep in it) between
    // reads. The exit still comes first: a reaped child ends the flood.
    if (lastFilled_) {
      if (reaped_.load()) {
        startDrain();
        return drain(buffer, capacity);
      }
      const ssize_t got = ::read(fd_, buffer, capacity);
      if (got > 0) return filled(got, capacity);
      if (got == 0) return {IoOutcome::Ended, 0};
      if (errno != EAGAIN && errno != EINTR) return readError("read", errno);
      lastFilled_ = false;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
      const int wait = timeoutMs < 0 ? -1 : waitMilliseconds(deadline);
      pollfd fds[3] = {{fd_, POLLIN, 0}, {exitFd_, POLLIN, 0}, {hold_.wakeFd, POLLIN, 0}};
      int n = ::poll(fds, 3, wait);
      if (n < 0) {
        if (errno == EINTR) continue;
        return readError("poll", errno);
      }
      // The exit is looked at first: a grandchild that writes without pause
      // must not keep the reader from noticing that the child is gone.
      if (fds[1].revents != 0) {
        startDrain();
        return drain(buffer, capacity);
      }
      if (hold_.asked.load()) return {IoOutcome::Held, 0};
      if (fds[0].revents != 0) {
        ssize_t got = ::read(fd_, buffer, capacity);
        if (got > 0) return filled(got, capacity);
        if (got == 0) return {IoOutcome::Ended, 0};
        if (errno == EAGAIN || errno == EINTR) continue;
        return readError("read", errno);
      }
      if (n == 0 && wait >= 0 && Clock::now() >= deadline) return {IoOutcome::TimedOut, 0};
    }
  }

  IoResult filled(ssize_t got, std::size_t capacity) {
    lastFilled_ = static_cast<std::size_t>(got) == capacity;
    return {IoOutcome::Data, static_cast<std::size_t>(got)};
  }

  void startDrain() {
    draining_ = true;
    int waiting = 0;
    // What sits in the pipe now is all the child wrote; later bytes can come
    // only from a process that outlived it.
    if (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0) waiting = 1 << 20;
    budget_ = static_cast<std::size_t>(waiting);
  }

  IoResult drain(char* buffer, std::size_t capacity) {
    for (;;) {
      if (budget_ == 0) return {IoOutcome::Ended, 0};
      ssize_t got = ::read(fd_, buffer, capacity < budget_ ? capacity : budget_);
      if (got > 0) {
        budget_ -= static_cast<std::size_t>(got);
        return {IoOutcome::Data, static_cast<std::size_t>(got)};
      }
      if (got == 0 || errno == EAGAIN) return {IoOutcome::Ended, 0};
      if (errno == EINTR) continue;
      return readError("read", errno);
    }
  }

  int fd_;
  int exitFd_;  // owned by the process
  const std::atomic<bool>& reaped_;
  ReadHold& hold_;
  std::string carried_;  // read by the stream's one reader only
  std::string tail_ GW_GUARDED_BY(hold_.mu);
  bool ended_ GW_GUARDED_BY(hold_.mu) = false;
  bool lastFilled_ = false;
  bool draining_ = false;
  std::size_t budget_ = 0;
};

class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, int outFd, int errFd, int exitRead, int exitWrite, std::string outTail = {},
               std::string errTail = {})
      : pid_(pid), exitRead_(exitRead), exitWrite_(exitWrite),
        out_(outFd, exitRead, reaped_, hold_, std::move(outTail)),
        err_(errFd, exitRead, reaped_, hold_, std::move(errTail)) {
    hold_.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }

  ~PosixProcess() override {
    {
      MutexLock lock(mu_);
      if (!reaped_) {
        ::kill(-pid_, SIGKILL);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reapMembersLocked();
      }
    }
    MutexLock lock(mu_);
    closeFd(exitWrite_);
    closeFd(exitRead_);
    closeFd(hold_.wakeFd);
  }

  int pid() const override { return pid_; }
  ProcessGroupRef group() const override { return {pid_, nullptr}; }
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
    MutexLock lock(mu_);
    // During a hand-over the next image reaps the child, with its status.
    while (reapHeld_) lock.wait(reapFreed_);
    if (reaped_.load()) return exit_;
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

  bool groupGone() override {
    MutexLock lock(mu_);
    return groupGoneLocked();
  }

  bool interruptGroup() override { return signalGroup(SIGINT); }
  bool killGroup() override { return signalGroup(SIGKILL); }

  Result<ChildHandover> hold(std::chrono::milliseconds limit) override {
    if (hold_.wakeFd < 0) return Status::failed("no descriptor for the output readers' hold");
    {
      MutexLock lock(mu_);
      if (reaped_.load()) return Status::failed("the server has exited and its end is being reported");
      reapHeld_ = true;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool stopped;
    {
      MutexLock lock(hold_.mu);
      hold_.asked.store(true);
      const std::uint64_t one = 1;
      ssize_t ignored = ::write(hold_.wakeFd, &one, sizeof one);
      (void)ignored;
      while (hold_.stopped < 2 && lock.waitUntil(hold_.changed, deadline)) {
      }
      stopped = hold_.stopped >= 2;
    }
    if (!stopped) {
      release();
      return Status::failed("the server's output readers did not stop");
    }
    MutexLock lock(hold_.mu);
    return ChildHandover{pid_, out_.fd(), err_.fd(), out_.tail(), err_.tail()};
  }

  void release() override {
    std::uint64_t count;
    ssize_t ignored = ::read(hold_.wakeFd, &count, sizeof count);  // no longer readable: no reader spins
    (void)ignored;
    {
      MutexLock lock(hold_.mu);
      hold_.asked.store(false);
    }
    hold_.changed.notify_all();
    MutexLock lock(mu_);
    reapHeld_ = false;
    reapFreed_.notify_all();
  }

 private:
  // Members of the group that lost their parent were handed to this process
  // (it is a child subreaper); what of them has exited is reaped here, so
  // that neither they nor an init that does not reap keep the group alive.
  void reapMembersLocked() GW_REQUIRES(mu_) {
    int status;
    while (::waitpid(-pid_, &status, WNOHANG) > 0) {
    }
  }

  // Until the reap the leader, alive or a zombie, holds the group id. After
  // it, the id stays reserved as long as any member is left, and a member's
  // zombie counts until it is reaped; so the group is looked at (and its
  // zombies reaped) right before every signal, and never signalled again
  // once it was found empty.
  bool groupGoneLocked() GW_REQUIRES(mu_) {
    if (gone_) return true;
    if (!reaped_.load()) return false;
    reapMembersLocked();
    if (::kill(-pid_, 0) == 0 || errno != ESRCH) return false;
    gone_ = true;
    return true;
  }

  bool signalGroup(int sig) {
    MutexLock lock(mu_);
    if (groupGoneLocked()) return false;
    return ::kill(-pid_, sig) == 0;
  }

  const pid_t pid_;
  Mutex mu_;  // serialises signals against the reaps; a leaf
  std::atomic<bool> reaped_{false};
  bool gone_ GW_GUARDED_BY(mu_) = false;
  ExitStatus exit_ GW_GUARDED_BY(mu_);
  int exitRead_;
  int exitWrite_ GW_GUARDED_BY(mu_);  // closed by the reap
  bool reapHeld_ GW_GUARDED_BY(mu_) = false;  // a hand-over holds the reap
  std::condition_variable reapFreed_;         // with mu_
  ReadHold hold_;
  PipeStream out_;
  PipeStream err_;
};

struct SpawnResources {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int exit[2] = {-1, -1};
  int report[2] = {-1, -1};
  ~SpawnResources() {
    for (int* fds : {out, err, exit, report}) {
      closeFd(fds[0]);
      closeFd(fds[1]);
    }
  }
};

Status::Code spawnErrorCode(int err) {
  switch (err) {
    case ENOENT: return Status::Code::NotFound;
    case EMFILE: case ENFILE: case EAGAIN: case ENOMEM: return Status::Code::Unavailable;
    default: return Status::Code::Failed;
  }
}

SpawnResult failure(SpawnStage stage, int err) {
  return SpawnResult(stage, Status::error(spawnErrorCode(err), errorText(err), err));
}

// Everything the child needs between fork and exec, prepared by the parent:
// after a fork in a threaded process the child may not allocate.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int outFd;      // write end of the stdout pipe, above 2
  int errFd;      // write end of the stderr pipe, above 2
  int reportFd;   // close-on-exec pipe that carries an errno back
  pid_t manager;  // the process that must be alive to supervise the child
  int maxFd;      // for closing descriptors where close_range is missing
};

[[noreturn]] void failChild(const ChildPlan& plan, int err) {
  ssize_t ignored = ::write(plan.reportFd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

void closeRange(unsigned first, unsigned last, int maxFd) {
  if (first > last) return;
  if (::close_range(first, last, 0) == 0) return;
  for (long fd = first; fd <= last && fd < maxFd; ++fd) ::close(static_cast<int>(fd));
}

// Runs in the new child, with every signal blocked (inherited from the
// spawner thread). Only async-signal-safe calls from here to the exec.
void runChild(const void* p) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(p);

  // Default dispositions first, then the empty mask: no handler of the
  // manager can run in the child, and nothing the manager ignores stays
  // ignored in it. Only the changed ones are reset: a call for each of the
  // 62 signals was some 10 µs of every start.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  const sigset_t& changed = posix::changedDispositions();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&changed, sig) == 1) ::sigaction(sig, &dfl, nullptr);
  }

  if (::setpgid(0, 0) != 0) failChild(plan, errno);
  // The interrupt when the manager dies without stopping the child. If the
  // manager is already gone, nobody would ever see this child: do not start.
  if (::prctl(PR_SET_PDEATHSIG, SIGINT, 0, 0, 0) != 0) failChild(plan, errno);
  if (::getppid() != plan.manager) _exit(127);

  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0) failChild(plan, errno);
  if (null != 0) {
    if (::dup2(null, 0) < 0) failChild(plan, errno);
    ::close(null);
  }
  if (::dup2(plan.outFd, 1) < 0 || ::dup2(plan.errFd, 2) < 0) failChild(plan, errno);
  // Every descriptor of the manager is close-on-exec already; this catches
  // any that a library opened without the flag. The report pipe closes at
  // the exec.
  const unsigned report = static_cast<unsigned>(plan.reportFd);
  closeRange(3, report - 1, plan.maxFd);
  closeRange(report + 1, ~0U, plan.maxFd);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  failChild(plan, errno);
}

int highestDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<int>(limit.rlim_cur);
}

// The errno the child reported before its exec, or 0 once the exec closed
// the pipe. A child that failed is reaped here.
int awaitExec(pid_t pid, int reportFd) {
  int err = 0;
  ssize_t got;
  while ((got = ::read(reportFd, &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (got == 0) return 0;
  if (got != static_cast<ssize_t>(sizeof err)) err = EIO;
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return err;
}

// The manager's environment with `added` in it, as "NAME=value" texts: a
// name of `added` replaces the manager's entry of that name.
std::vector<std::string> childEnvironment(const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : added) replaced = replaced || n == name;
    if (!replaced) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : added) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace

std::shared_ptr<Process> adoptProcess(const ChildHandover& child) {
  int exit[2] = {-1, -1};
  if (makePipe(exit) != 0) return nullptr;
  // Handed over without close-on-exec; kept from the next children and images.
  for (int fd : {child.outFd, child.errFd}) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  return std::make_shared<PosixProcess>(child.pid, child.outFd, child.errFd, exit[0], exit[1], child.outTail,
                                        child.errTail);
}

SpawnResult spawnProcess(const std::string& program, const std::vector<std::string>& args) {
  return spawnProcess(program, args, SpawnOptions{});
}

void expectSpawn() { posix::expectFork(); }

SpawnResult spawnShellCommand(const std::string& command, const SpawnOptions& options) {
  return spawnProcess("/bin/sh", {"-c", command}, options);
}

SpawnResult spawnProcess(const std::string& program, const std::vector<std::string>& args,
                         const SpawnOptions& options) {
  SpawnResources res;
  if (int e = makePipe(res.out)) return failure(SpawnStage::StdoutPipe, e);
  if (int e = makePipe(res.err)) return failure(SpawnStage::StderrPipe, e);
  if (int e = makePipe(res.exit)) return failure(SpawnStage::Launch, e);
  if (int e = makePipe(res.report)) return failure(SpawnStage::Launch, e);

  std::string path = program;
  if (program.find('/') == std::string::npos) {
    Result<std::string> found = lookPath(program);
    if (!found.ok()) return SpawnResult(SpawnStage::Launch, found.status());
    path = std::move(found.value());
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Prepared before the fork: the child may not allocate.
  std::vector<std::string> envEntries;
  std::vector<char*> envp;
  if (!options.environment.empty()) {
    envEntries = childEnvironment(options.environment);
    for (std::string& e : envEntries) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char* const* childEnv = envp.empty() ? environ : envp.data();

  const ChildPlan plan{path.c_str(), argv.data(), childEnv,    res.out[1], res.err[1],
                       res.report[1], ::getpid(),  highestDescriptorLimit()};
  const posix::ForkResult forked = posix::forkOnSpawner(runChild, &plan);
  if (forked.pid < 0) return failure(SpawnStage::Launch, forked.error);
  // Widened once the child runs, so that it starts without waiting for
  // this; what it wrote meanwhile stays in the pipe.
  widenPipe(res.out[0]);
  widenPipe(res.err[0]);

  // Only the child keeps the write ends; the reads must never block once
  // poll has reported the pipe.
  closeFd(res.out[1]);
  closeFd(res.err[1]);
  closeFd(res.report[1]);
  if (int e = awaitExec(forked.pid, res.report[0])) return failure(SpawnStage::Launch, e);
  for (int fd : {res.out[0], res.err[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  auto process = std::make_shared<PosixProcess>(forked.pid, res.out[0], res.err[0], res.exit[0], res.exit[1]);
  res.out[0] = res.err[0] = res.exit[0] = res.exit[1] = -1;
  return SpawnResult(std::move(process));
}

}  // namespace garrowin::platform
