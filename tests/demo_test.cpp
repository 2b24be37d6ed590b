// The demo protection server: its command line, its output, its web page and
// mitigation list, its end on a signal, and its life under the supervisor.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/process.h"
#include "support/supervisor_support.h"

namespace {

using garrowin::platform::IoOutcome;
using garrowin::platform::spawnProcess;
using testing_support::TempDir;
using testing_support::writeFile;

using testing_support::freePort;

// Reads `stream` into `text` until it holds `wanted` or the stream ends.
bool readUntil(garrowin::platform::OutputStream& stream, std::string& text,
               const std::string& wanted) {
  char buf[4096];
  // An overall limit, so a process that stays silent or keeps printing other text fails the test
  // instead of hanging it. The short timeout on each read lets the loop come back to this check.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Searches everything collected so far, so a text split over two reads is still found. When an
  // earlier call already read it, this returns true without reading again.
  while (text.find(wanted) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    auto r = stream.read(buf, sizeof buf, 100);
    if (r.outcome == IoOutcome::Data) text.append(buf, r.bytes);
    else if (r.outcome != IoOutcome::TimedOut) return text.find(wanted) != std::string::npos;
  }
  return true;
}

// The port is the only number that varies, and dev mode adds a line at the top. For example,
// config(8080, true) has "dev_mode: true" before the edge section and "port: 8080" under server.
std::string config(int port, bool devMode) {
  return std::string("# Garrowin Configuration\n\n") + (devMode ? "dev_mode: true\n\n" : "") +
         "edge:\n  name: \"edge-test\"\n\nserver:\n  host: \"0.0.0.0\"\n  port: " +
         std::to_string(port) + "\n\nlogging:\n  level: \"info\"\n";
}

// Wrong arguments and an unreadable file both end with status 2, which keeps them apart from the
// status 1 of a port that cannot be used.
TEST(DemoServer, RefusesAMissingOrUnreadableConfiguration) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    const char* stderrText;
  } cases[] = {
      {{"--config", dir.file("missing.yaml")}, "cannot read the configuration"},
      {{}, "usage:"},
      {{"--config"}, "usage:"},
      {{"--bogus"}, "usage:"},
  };
  for (const auto& c : cases) {
    auto r = spawnProcess(DEMO_BINARY, c.args);
    ASSERT_TRUE(r.ok()) << r.status().message();
    std::string err;
    // Waits for a whole line, so the message is not judged while only half of it has arrived.
    readUntil(r.value()->standardError(), err, "\n");
    EXPECT_NE(err.find(c.stderrText), std::string::npos) << err;
    EXPECT_EQ(r.value()->reap().description, "exit status 2");
  }
}

TEST(DemoServer, ServesItsPagesAndEndsCleanlyOnASignal) {
  for (bool devMode : {true, false}) {
    TempDir dir;
    const int port = freePort();
    writeFile(dir.file("config.yaml"), config(port, devMode));
    auto r = spawnProcess(DEMO_BINARY, {"--config", dir.file("config.yaml")});
    ASSERT_TRUE(r.ok()) << r.status().message();
    std::string out, err;
    ASSERT_TRUE(readUntil(r.value()->standardOutput(), out,
                          "http://127.0.0.1:" + std::to_string(port)))
        << out;
    EXPECT_TRUE(readUntil(r.value()->standardError(), err, "\n"));
    // Looks only at what has been read so far, so the edge name has to be printed before the
    // address or arrive with it.
    EXPECT_NE(out.find("Edge: edge-test"), std::string::npos) << out;
    // Compares both ways: the banner must appear with dev mode on and must be missing with it off.
    EXPECT_EQ(out.find("DEV MODE") != std::string::npos, devMode) << out;

    auto page = testing_support::request(port, "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.header("content-type").find("text/html"), std::string::npos);
    auto list = testing_support::request(port, "GET", "/api/mitigations");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.header("content-type"), "application/json");
    // rfind with position 0 tests the start only: the body must open as an array with at least one
    // object, so an empty list fails.
    EXPECT_EQ(list.body.rfind("[{", 0), 0u) << list.body;
    EXPECT_EQ(testing_support::request(port, "GET", "/nothing").status, 404);

    EXPECT_TRUE(r.value()->interruptGroup());
    EXPECT_TRUE(readUntil(r.value()->standardOutput(), out, "shutting down"));
    // A normal exit with 0 shows that the demo handled the signal; a process killed by it would be
    // described by the signal instead.
    EXPECT_EQ(r.value()->reap().description, "exit status 0");
  }
}

// The port stays 0 in the zeroed address, so bind lets the kernel choose a free one. getsockname
// then reads back which it was, and ntohs turns it into host byte order for the configuration.
TEST(DemoServer, ReportsAPortItCannotUse) {
  TempDir dir;
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The socket has to listen, not just be bound: on Linux a listening socket blocks another bind
  // to its port even when SO_REUSEADDR is set.
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  writeFile(dir.file("config.yaml"), config(ntohs(addr.sin_port), false));
  auto r = spawnProcess(DEMO_BINARY, {"--config", dir.file("config.yaml")});
  ASSERT_TRUE(r.ok());
  std::string err;
  EXPECT_TRUE(readUntil(r.value()->standardError(), err, "Address already in use")) << err;
  EXPECT_EQ(r.value()->reap().description, "exit status 1");
  ::close(busy);
}

using DemoUnderSupervision = testing_support::Supervised;

TEST_F(DemoUnderSupervision, StartsAnnouncesDevModeAndStopsGracefully) {
  writeFile(gui->configPath, config(freePort(), true));
  // The supervisor looks for its server under this name in the test's directory, so the link makes
  // it run the demo. Link and configuration must both exist before the start.
  ASSERT_EQ(::symlink(DEMO_BINARY, dir.file("garrowin").c_str()), 0);
  call(garrowin::api::handleStart);
  // The start replies before the server is up, so dev mode and the log line are polled for, not
  // checked once.
  ASSERT_TRUE(testing_support::waitFor([&] { return gui->devModeOn(); }));
  ASSERT_TRUE(testing_support::waitFor([&] {
    for (const auto& m : messages()) {
      if (m.rfind("Web interface at", 0) == 0) return true;
    }
    return false;
  }));
  EXPECT_EQ(gui->getStatus(), garrowin::ServiceStatus::Running);
  call(garrowin::api::handleStop);
  // The stop also replies at once; the log and the final status are settled only when its task has
  // ended.
  parts.tasks.waitIdle();
  EXPECT_TRUE(logged("Server stopped gracefully"));
  EXPECT_TRUE(logged("Server stopped"));
  EXPECT_TRUE(logged("Received SIGINT, shutting down..."));
  EXPECT_EQ(gui->getStatus(), garrowin::ServiceStatus::Stopped);
}

}  // namespace
