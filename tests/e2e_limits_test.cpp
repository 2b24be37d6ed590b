// The real binary under a low open-file limit: it raises its soft limit to
// the hard one, and far more idle connections than it has descriptors for
// do not lock the operator out.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "support/manager_process.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

// The soft and hard "Max open files" of a process, from /proc.
std::pair<std::string, std::string> openFileLimits(int pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(14));
    std::string soft, hard;
    words >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(ManagerLimits, IdleConnectionsPastTheOpenFileLimitDoNotLockTheOperatorOut) {
  TempDir dir;
  ManagerProcess manager(dir.path(), dir.file("no-bin"));  // no desktop opener to find
  manager.runThrough({"/usr/bin/prlimit", "--nofile=64:96", "--"});
  ASSERT_TRUE(manager.start());
  ASSERT_TRUE(manager.waitForPort()) << manager.err();
  EXPECT_EQ(openFileLimits(manager.pid()), std::make_pair(std::string("96"), std::string("96")));

  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    const int fd = connectTo(9090);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  const int fd = connectTo(9090);
  sendAll(fd, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:9090\r\nConnection: close\r\n\r\n");
  bool closed = false;
  const std::string got = readUntilClosed(fd, &closed, std::chrono::seconds(20));
  ::close(fd);
  for (int c : idle) ::close(c);
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(got.find("\"status\":\"stopped\""), std::string::npos);

  manager.signal(SIGTERM);
  EXPECT_EQ(manager.wait(), 0);
  EXPECT_EQ(manager.err(), "");
}

}  // namespace
