// The real manager binary ending on a signal while it runs a child: the
// child is stopped first (group included), the manager exits with status 0,
// and no process is left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/child_support.h"
#include "support/manager_process.h"
#include "support/test_support.h"

namespace {

using testing_support::processGone;
using testing_support::TempDir;
using testing_support::waitFor;
using testing_support::waitPidFile;
using testing_support::writeFile;

constexpr int kPort = 9090;

// A manager copied into its own directory, with the scripted child beside
// it as "garrowin" running `lines` ("@" is the directory) as its config.
struct Manager {
  explicit Manager(std::vector<std::string> lines)
      : process(dir.path(), openerDir() + ":/usr/bin:/bin") {
    for (auto& l : lines) {
      for (auto at = l.find('@'); at != std::string::npos; at = l.find('@', at + 1)) {
        l.replace(at, 1, dir.path());
      }
    }
    EXPECT_EQ(::symlink(testing_support::scriptedChild().c_str(), dir.file("garrowin").c_str()), 0);
    writeFile(dir.file("config.yaml"), testing_support::script(lines));
  }

  // The manager asks xdg-open for a browser; give it one that does nothing.
  std::string openerDir() {
    ::mkdir(dir.file("bin").c_str(), 0755);
    writeFile(dir.file("bin/xdg-open"), "#!/bin/sh\nexit 0\n", 0755);
    return dir.file("bin");
  }

  bool startServing() { return process.start() && process.waitForPort(); }

  std::string status() { return testing_support::request(kPort, "GET", "/api/status").body; }

  TempDir dir;
  testing_support::ManagerProcess process;
};

TEST(ManagerShutdown, EachShutdownSignalStopsTheChildFirst) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // The helper in the child's group takes a while to end on the interrupt.
    Manager m({"on-int 0", "helper @/g", "pidfile @/child.pid", "wait"});
    ASSERT_TRUE(m.startServing()) << m.process.err();
    auto start = testing_support::request(kPort, "POST", "/api/start");
    EXPECT_EQ(start.body, "{\"message\":\"Starting server...\"}\n");
    const int child = waitPidFile(m.dir.file("child.pid"));
    const int grandchild = waitPidFile(m.dir.file("g"));
    ASSERT_GT(child, 0);
    ASSERT_GT(grandchild, 0);
    ASSERT_TRUE(waitFor([&] { return m.status().find("\"running\"") != std::string::npos; }));

    m.process.signal(sig);
    EXPECT_EQ(m.process.wait(), 0) << strsignal(sig);
    EXPECT_EQ(m.process.err(), "");
    EXPECT_TRUE(processGone(child)) << strsignal(sig);
    EXPECT_TRUE(processGone(grandchild)) << strsignal(sig);
    EXPECT_TRUE(testing_support::fileExists(m.dir.file("g.done"))) << "ended cleanly, " << strsignal(sig);
    testing_support::killIfRunning(grandchild);
    testing_support::killIfRunning(child);
  }
}

TEST(ManagerShutdown, ASecondInterruptKillsAStubbornChildAtOnce) {
  Manager m({"note-int @/interrupted", "pidfile @/child.pid", "wait"});
  ASSERT_TRUE(m.startServing()) << m.process.err();
  testing_support::request(kPort, "POST", "/api/start");
  const int child = waitPidFile(m.dir.file("child.pid"));
  ASSERT_GT(child, 0);

  m.process.signal(SIGINT);
  // The child has seen the interrupt: the manager is in the grace period.
  ASSERT_TRUE(waitFor([&] { return testing_support::fileExists(m.dir.file("interrupted")); }));
  EXPECT_FALSE(processGone(child));
  const auto asked = std::chrono::steady_clock::now();
  m.process.signal(SIGINT);
  EXPECT_EQ(m.process.wait(), 0);
  // Well inside the 5-second grace period, so the kill came from the second interrupt.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(4));
  EXPECT_TRUE(processGone(child));
  testing_support::killIfRunning(child);
}

TEST(ManagerShutdown, AManagerKilledOutrightStillInterruptsItsChild) {
  Manager m({"note-int @/interrupted", "pidfile @/child.pid", "wait"});
  ASSERT_TRUE(m.startServing()) << m.process.err();
  testing_support::request(kPort, "POST", "/api/start");
  const int child = waitPidFile(m.dir.file("child.pid"));
  ASSERT_GT(child, 0);
  ASSERT_TRUE(waitFor([&] { return m.status().find("\"running\"") != std::string::npos; }));

  m.process.signal(SIGKILL);
  EXPECT_EQ(m.process.wait(), 128 + SIGKILL);
  // The parent-death signal: the child hears of it as of a stop.
  EXPECT_TRUE(waitFor([&] { return testing_support::fileExists(m.dir.file("interrupted")); }));
  testing_support::killIfRunning(child);
}

TEST(ManagerShutdown, WithoutAChildTheManagerSimplyEnds) {
  Manager m({"wait"});
  ASSERT_TRUE(m.startServing()) << m.process.err();
  m.process.signal(SIGTERM);
  EXPECT_EQ(m.process.wait(), 0);
}

}  // namespace
