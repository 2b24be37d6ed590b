// The real binary on the fixed port: banner, browser opening, busy port,
// loopback-only listening.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/child_support.h"
#include "support/manager_process.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

const char* kBanner = "Garrowin Manager running at http://127.0.0.1:9090\nPress Ctrl+C to exit\n";

// A fake desktop opener that records how it was called.
std::string fakeOpener(const TempDir& dir, const std::string& where) {
  std::filesystem::create_directories(where);
  writeFile(where + "/xdg-open", "#!/bin/sh\necho \"$@\" >> " + dir.file("opened.txt") + "\n", 0755);
  return where;
}

TEST(Startup, BannerThenBrowserOpenedOnThePageAndReaped) {
  TempDir dir;
  std::string bin = fakeOpener(dir, dir.file("bin"));
  ManagerProcess manager(dir.path(), bin + ":/usr/bin:/bin");
  ASSERT_TRUE(manager.start());
  ASSERT_TRUE(manager.waitForPort()) << manager.err();
  // The shell creates the file before it writes the line: wait for the line.
  ASSERT_TRUE(waitFor([&] { return readFile(dir.file("opened.txt")).find('\n') != std::string::npos; }));
  EXPECT_EQ(readFile(dir.file("opened.txt")), "http://127.0.0.1:9090\n");
  EXPECT_EQ(manager.out(), kBanner);
  EXPECT_TRUE(waitFor([&] { return manager.children().empty(); })) << "the opener must be reaped";
  auto page = request(9090, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html");
  manager.signal(SIGTERM);
  EXPECT_EQ(manager.wait(), 0);
  EXPECT_EQ(manager.err(), "");
}

TEST(Startup, CtrlCEndsTheManagerButNotTheBrowserItOpened) {
  TempDir dir;
  // The fake opener records "pid pgrp session" and leaves a long-lived
  // "browser" behind, which blocks SIGINT so that an interrupt sent to it
  // stays visible as pending.
  writeFile(dir.file("browser"), script({"block-int", "pidfile " + dir.file("browser.pid"), "wait"}));
  const std::string bin = dir.file("bin");
  std::filesystem::create_directories(bin);
  writeFile(bin + "/xdg-open",
            "#!/bin/sh\necho $$ $(cut -d' ' -f5,6 /proc/$$/stat) > " + dir.file("opener.txt") + "\n" +
                scriptedChild() + " --config " + dir.file("browser") + " &\nexit 0\n",
            0755);
  ManagerProcess manager(dir.path(), bin + ":/usr/bin:/bin");
  ASSERT_TRUE(manager.start(true));
  ASSERT_TRUE(manager.waitForPort()) << manager.err();
  const int browser = waitPidFile(dir.file("browser.pid"));
  ASSERT_GT(browser, 0);

  // The opener ran in a session (and so a group) of its own.
  int openerPid = 0, openerGroup = 0, openerSession = 0;
  std::istringstream(readFile(dir.file("opener.txt"))) >> openerPid >> openerGroup >> openerSession;
  EXPECT_GT(openerPid, 0);
  EXPECT_EQ(openerGroup, openerPid);
  EXPECT_EQ(openerSession, openerPid);

  // Ctrl+C as a terminal sends it: to the manager's whole process group.
  ASSERT_EQ(::kill(-manager.pid(), SIGINT), 0);
  EXPECT_FALSE(signalPending(browser, SIGINT));
  EXPECT_EQ(manager.wait(), 0);
  EXPECT_FALSE(processGone(browser));
  ::kill(browser, SIGKILL);
}

TEST(Startup, OpenerInTheCurrentDirectoryIsNeverRun) {
  TempDir dir;
  fakeOpener(dir, dir.path());  // beside the manager, which runs in that directory
  ManagerProcess manager(dir.path(), ".::/usr/bin:/bin");
  ASSERT_TRUE(manager.start());
  ASSERT_TRUE(manager.waitForPort()) << manager.err();
  // Give the 500 ms task time to have run, then check it ran nothing.
  EXPECT_FALSE(waitFor([&] { return fileExists(dir.file("opened.txt")); }, std::chrono::milliseconds(1500)));
  manager.signal(SIGTERM);
  EXPECT_EQ(manager.wait(), 0);
}

TEST(Startup, BusyPortIsFatalAfterTheBanner) {
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9090);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  TempDir dir;
  std::string bin = fakeOpener(dir, dir.file("bin"));
  ManagerProcess manager(dir.path(), bin + ":/usr/bin:/bin");
  ASSERT_TRUE(manager.start());
  EXPECT_EQ(manager.wait(), 1);
  EXPECT_EQ(manager.out(), kBanner);
  EXPECT_EQ(manager.err(), "Server error: listen tcp 127.0.0.1:9090: bind: Address already in use\n");
  ::close(blocker);
  EXPECT_FALSE(fileExists(dir.file("opened.txt")));
}

TEST(Startup, ListensOnLoopbackOnly) {
  TempDir dir;
  std::string bin = fakeOpener(dir, dir.file("bin"));
  ManagerProcess manager(dir.path(), bin + ":/usr/bin:/bin");
  ASSERT_TRUE(manager.start());
  ASSERT_TRUE(manager.waitForPort()) << manager.err();
  EXPECT_TRUE(canConnect("127.0.0.1", 9090));
  EXPECT_FALSE(canConnect("127.0.0.2", 9090));
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string(text) != "127.0.0.1") {
      EXPECT_FALSE(canConnect(text, 9090)) << text;
    }
  }
  ::freeifaddrs(list);
  manager.signal(SIGTERM);
  EXPECT_EQ(manager.wait(), 0);
}

}  // namespace
