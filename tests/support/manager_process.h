// The real garrowin-gui binary, copied into a directory of the test's and run
// there as a child process with its output captured to files. Holders of
// /tmp/garrowin-port-9090.N.lock (flock; N is the inode of the network
// namespace, /proc/self/ns/net, since each namespace has a port 9090 of its
// own) take turns on the fixed port; the managers of one test program hold
// it together.
#pragma once
#include <string>
#include <vector>

namespace testing_support {

class ManagerProcess {
 public:
  // Copies MANAGER_BINARY to dir/garrowin-gui. `path` is the child's PATH.
  ManagerProcess(const std::string& dir, const std::string& path);
  ~ManagerProcess();  // kills it (by its pid) if it still runs

  // Runs the manager through `command` (an absolute path and its options,
  // e.g. prlimit), which must exec it in its own process. Before start().
  void runThrough(std::vector<std::string> command) { launcher_ = std::move(command); }
  // The manager's own arguments, and the port waitForPort then waits for
  // (9090 unless they choose another). Before start().
  void arguments(std::vector<std::string> args, int port = 9090) {
    arguments_ = std::move(args);
    port_ = port;
  }
  // Variables ("NAME=value") added to the manager's environment, each in
  // place of one of the same name. Before start().
  void environment(std::vector<std::string> vars) { environment_ = std::move(vars); }
  // `ownGroup`: in a process group of its own, as a terminal runs a job,
  // so that the test can signal the group as Ctrl+C would.
  bool start(bool ownGroup = false);
  // Waits until 127.0.0.1:<port> accepts connections or the process ended.
  bool waitForPort(int seconds = 10);
  void signal(int sig);
  // Waits for the exit; returns the exit status, 128+N for a signal, -1 on timeout.
  int wait(int seconds = 15);
  int pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Processes whose parent is the manager (zombies included).
  std::vector<int> children() const;

 private:
  std::string dir_, path_;
  std::vector<std::string> launcher_, arguments_, environment_;
  int port_ = 9090;
  int pid_ = -1;
  int status_ = -1;
};

// True when a TCP connection to address:port succeeds.
bool canConnect(const std::string& address, int port);

}  // namespace testing_support
