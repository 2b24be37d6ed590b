// The real manager binary ending on a signal while it runs a child: the
// child is stopped first (group included), the manager exits with status 0,
// and no process is left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "support/child_support.h"
#include "support/test_support.h"

namespace {

using garrowin::platform::ReadStatus;
using testing_support::processGone;
using testing_support::TempDir;
using testing_support::waitFor;
using testing_support::waitPidFile;
using testing_support::writeFile;

constexpr int kPort = 9090;

// A manager copied into its own directory, with the scripted child beside
// it as "garrowin" running `lines` ("@" is the directory) as its config.
class Manager {
 public:
  explicit Manager(std::vector<std::string> lines) {
    for (auto& l : lines) {
      for (auto at = l.find('@'); at != std::string::npos; at = l.find('@', at + 1)) {
        l.replace(at, 1, dir.path());
      }
    }
    std::filesystem::copy_file(MANAGER_BINARY, dir.file("garrowin-gui"));
    ::chmod(dir.file("garrowin-gui").c_str(), 0755);
    EXPECT_EQ(::symlink(testing_support::scriptedChild().c_str(), dir.file("garrowin").c_str()), 0);
    writeFile(dir.file("config.yaml"), testing_support::script(lines));
    // The manager asks xdg-open for a browser; give it one that does nothing.
    ::mkdir(dir.file("bin").c_str(), 0755);
    writeFile(dir.file("bin/xdg-open"), "#!/bin/sh\nexit 0\n", 0755);
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    ::setenv("PATH", (dir.file("bin") + ":" + saved).c_str(), 1);
    auto r = garrowin::platform::spawnProcess(dir.file("garrowin-gui"), {});
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_TRUE(r.process) << r.error;
    process = r.process;
  }

  ~Manager() {
    if (process && !process->reaped()) {
      process->killGroup();
      process->reap();
    }
  }

  // True once the manager answers on its port.
  bool waitServing() {
    return waitFor([&] { return testing_support::request(kPort, "GET", "/api/status").status == 200; });
  }

  std::string status() {
    auto r = testing_support::request(kPort, "GET", "/api/status");
    return r.body;
  }

  // The manager's standard output so far (read without waiting).
  std::string output() {
    char buf[4096];
    for (;;) {
      auto r = process->standardOutput().read(buf, sizeof buf, 0);
      if (r.status != ReadStatus::Data) break;
      out_.append(buf, r.bytes);
    }
    return out_;
  }

  void signal(int sig) { ::kill(process->pid(), sig); }

  TempDir dir;
  std::shared_ptr<garrowin::platform::Process> process;

 private:
  std::string out_;
};

TEST(ManagerShutdown, EachShutdownSignalStopsTheChildFirst) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Manager m({"on-int 0", "grandchild @/g", "pidfile @/child.pid", "wait"});
    ASSERT_TRUE(m.process);
    ASSERT_TRUE(m.waitServing()) << m.output();
    EXPECT_NE(m.output().find("Garrowin Manager running at http://127.0.0.1:9090\n"),
              std::string::npos);
    auto start = testing_support::request(kPort, "POST", "/api/start");
    EXPECT_EQ(start.body, "{\"message\":\"Starting server...\"}\n");
    const int child = waitPidFile(m.dir.file("child.pid"));
    const int grandchild = waitPidFile(m.dir.file("g"));
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    ASSERT_TRUE(waitFor([&] { return m.status().find("\"running\"") != std::string::npos; }));

    m.signal(sig);
    auto exit = m.process->reap();
    EXPECT_EQ(exit.description, "exit status 0") << strsignal(sig);
    EXPECT_TRUE(processGone(child)) << strsignal(sig);
    EXPECT_TRUE(waitFor([&] { return processGone(grandchild); })) << strsignal(sig);
    testing_support::killIfRunning(grandchild);
    testing_support::killIfRunning(child);
  }
}

TEST(ManagerShutdown, ASecondInterruptKillsAStubbornChildAtOnce) {
  Manager m({"note-int @/interrupted", "pidfile @/child.pid", "wait"});
  ASSERT_TRUE(m.process);
  ASSERT_TRUE(m.waitServing()) << m.output();
  testing_support::request(kPort, "POST", "/api/start");
  const int child = waitPidFile(m.dir.file("child.pid"));
  ASSERT_GT(child, 0);

  m.signal(SIGINT);
  // The child has seen the interrupt: the manager is in the grace period.
  ASSERT_TRUE(waitFor([&] { return testing_support::fileExists(m.dir.file("interrupted")); }));
  EXPECT_FALSE(processGone(child));
  const auto asked = std::chrono::steady_clock::now();
  m.signal(SIGINT);
  auto exit = m.process->reap();
  // Well inside the 5-second grace period, so the kill came from the second interrupt.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(4));
  EXPECT_EQ(exit.description, "exit status 0");
  EXPECT_TRUE(processGone(child));
  testing_support::killIfRunning(child);
}

TEST(ManagerShutdown, WithoutAChildTheManagerSimplyEnds) {
  Manager m({"wait"});
  ASSERT_TRUE(m.process);
  ASSERT_TRUE(m.waitServing()) << m.output();
  m.signal(SIGTERM);
  EXPECT_EQ(m.process->reap().description, "exit status 0");
}

}  // namespace
