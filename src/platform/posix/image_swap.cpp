#include "platform/image_swap.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/posix/spawner.h"
#include "platform/thread_start.h"

extern char** environ;

namespace garrowin::platform {
namespace {

std::string systemText(const char* step, int err) { return std::string(step) + ": " + std::strerror(err); }

// On the spawner's thread: the flags cleared, the exec, and on its failure
// the flags put back. Allocation is fine here: the process is whole.
int execOnSpawner(const void* p) {
  const ImageExec& exec = *static_cast<const ImageExec*>(p);
  std::vector<std::string> envEntries;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : exec.environment) replaced = replaced || n == name;
    if (!replaced) envEntries.emplace_back(entry);
  }
  for (const auto& [name, value] : exec.environment) envEntries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : envEntries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& a : exec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<int> flags;
  for (int fd : exec.handOver) {
    const int f = ::fcntl(fd, F_GETFD);
    flags.push_back(f);
    if (f >= 0) ::fcntl(fd, F_SETFD, f & ~FD_CLOEXEC);
  }
  if (exec.path.empty()) {
    ::execveat(exec.imageFd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
  } else {
    ::execve(exec.path.c_str(), argv.data(), envp.data());
  }
  const int err = errno;
  for (std::size_t i = 0; i < exec.handOver.size(); ++i)
    if (flags[i] >= 0) ::fcntl(exec.handOver[i], F_SETFD, flags[i]);
  return err;
}

}  // namespace

bool imageSwapSupported() { return true; }

void serveChildrenOnMainThread(const std::function<void()>& manager) {
  const Status started = startThread([manager] {
    // Children begin with every signal blocked because the spawner blocks
    // them all; the manager's threads block only the shutdown signals,
    // which stay blocked throughout so that none is lost.
    sigset_t shutdown;
    sigemptyset(&shutdown);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&shutdown, sig);
    ::pthread_sigmask(SIG_SETMASK, &shutdown, nullptr);
    manager();
  });
  if (!started.ok()) {
    manager();
    _exit(1);  // the manager ends the process itself
  }
  posix::serveSpawnerHere();
}

Result<int> openRunningImage() {
  const int fd = ::open("/proc/self/exe", O_RDONLY);  // no O_CLOEXEC: it is for an exec
  if (fd < 0) return Status::failed(systemText("open /proc/self/exe", errno));
  return fd;
}

Result<int> makeHandoverFile(std::string_view bytes) {
  const int fd = ::memfd_create("garrowin-handover", MFD_CLOEXEC);
  if (fd < 0) return Status::failed(systemText("memfd_create", errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const Status failed = Status::failed(systemText("write", errno));
      ::close(fd);
      return failed;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

Result<std::string> readHandoverFile(int fd) {
  std::string text;
  char buffer[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::failed(systemText("read", errno));
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

void keepFromChildren(int fd) {
  const int f = ::fcntl(fd, F_GETFD);
  if (f >= 0) ::fcntl(fd, F_SETFD, f | FD_CLOEXEC);
}

void closeDescriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

Status replaceImageNow(const ImageExec& exec) {
  const int err = execOnSpawner(&exec);
  return Status::failed(systemText("exec", err), err);
}

std::string fileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) +
         "." + std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_size);
}

Status replaceImage(const ImageExec& exec) {
  const int err = posix::runOnSpawner(execOnSpawner, &exec);
  return Status::failed(systemText("exec", err), err);
}

}  // namespace garrowin::platform
