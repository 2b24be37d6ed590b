#include "support/manager_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/test_support.h"

extern char** environ;

namespace testing_support {

namespace {

// Managers of one test share one hold of the lock: a second flock on a file
// of its own would wait for the first forever.
std::mutex portLockMu;
int portLockFd = -1;
// Guarded by portLockMu, as is portLockFd: the count going from 0 to 1 takes the file lock, and
// going back to 0 drops it.
int portLockHolders = 0;

// One lock for each network namespace: runs in namespaces of their own
// (unshare -n) never wait for each other.
std::string portLockPath() {
  // The inode number of the namespace file identifies the network namespace; if stat fails, the id
  // "0" is shared.
  struct stat ns{};
  const std::string id = ::stat("/proc/self/ns/net", &ns) == 0 ? std::to_string(ns.st_ino) : "0";
  return "/tmp/garrowin-port-9090." + id + ".lock";
}

void holdPortLock() {
  std::lock_guard<std::mutex> lock(portLockMu);
  if (portLockHolders++ > 0) return;
  portLockFd = ::open(portLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // Blocks while another process holds the lock. portLockMu stays held meanwhile, so other threads
  // here cannot return before the lock is theirs too.
  if (portLockFd >= 0) ::flock(portLockFd, LOCK_EX);
}

void releasePortLock() {
  std::lock_guard<std::mutex> lock(portLockMu);
  if (--portLockHolders > 0) return;
  // Closing the descriptor drops the flock. O_CLOEXEC kept spawned managers from inheriting it,
  // which would have prolonged the lock.
  if (portLockFd >= 0) ::close(portLockFd);
  portLockFd = -1;
}

}  // namespace

ManagerProcess::ManagerProcess(const std::string& dir, const std::string& path) : dir_(dir), path_(path) {
  holdPortLock();
  // A new file renamed over the old: the kernel refuses writes to a file a
  // process still executes (ETXTBSY), and an earlier manager of the same
  // directory, already reaped, can hold its image a moment longer.
  const std::string fresh = dir + "/.garrowin-gui.new";
  std::filesystem::copy_file(MANAGER_BINARY, fresh, std::filesystem::copy_options::overwrite_existing);
  ::chmod(fresh.c_str(), 0755);
  std::filesystem::rename(fresh, dir + "/garrowin-gui");
}

ManagerProcess::~ManagerProcess() {
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    wait(5);
  }
  // Comes after the kill and the reaping, so the next holder does not meet this manager still on
  // the port.
  releasePortLock();
}

bool ManagerProcess::start(bool ownGroup) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
  std::vector<std::string> env;
  std::vector<std::string> added = environment_;
  added.push_back("PATH=" + path_);
  // Compares names up to and including '=', so an added "PATH=/x" replaces "PATH=/bin" (five
  // characters match) but leaves "PATHS=1" alone.
  auto replaced = [&](const std::string& var) {
    for (const auto& a : added)
      if (var.compare(0, a.find('=') + 1, a, 0, a.find('=') + 1) == 0) return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!replaced(*e)) env.emplace_back(*e);
  env.insert(env.end(), added.begin(), added.end());
  // These pointers aim into the strings of env, which must not change from here until the spawn;
  // the same goes for command and argv.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> command = launcher_;
  command.push_back(dir_ + "/garrowin-gui");
  command.insert(command.end(), arguments_.begin(), arguments_.end());
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose id is its own pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  // No PATH search happens: the first word of launcher_, when there is one, must be a path.
  int rc = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0;
}

bool ManagerProcess::waitForPort(int seconds) {
  return waitFor([&] {
    int st;
    // A manager that dies early ends the wait at once. Its status is kept because a pid can be
    // reaped only once; the check after the wait then turns this into false.
    if (status_ < 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return true;
    }
    return canConnect("127.0.0.1", port_);
  }, std::chrono::seconds(seconds)) && status_ < 0;
}

void ManagerProcess::signal(int sig) {
  // Once reaped, the pid may belong to another process, so nothing is sent.
  if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
}

int ManagerProcess::wait(int seconds) {
  if (status_ >= 0) return status_;
  waitFor([&] {
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // Shell convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return true;
    }
    return false;
  }, std::chrono::seconds(seconds));
  // Still negative when the time ran out, so a later call can wait again.
  return status_;
}

std::string ManagerProcess::out() const { return readFile(dir_ + "/stdout.txt"); }
std::string ManagerProcess::err() const { return readFile(dir_ + "/stderr.txt"); }

std::vector<int> ManagerProcess::children() const {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* e = ::readdir(proc)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    // Plain system calls: a process that ends mid-read fails the read.
    char buf[1024];
    int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t got = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (got <= 0) continue;
    std::string stat(buf, static_cast<std::size_t>(got));
    // The command name may itself hold spaces and parentheses, so parsing starts after the last
    // ')': "12 (a) b) S 7" leaves "S 7", state S and parent 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid_) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

bool canConnect(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace testing_support
