// The real binary's command line: --help, --version, --port beside a busy
// 9090, --no-browser, and invocations that must start nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "app/options.h"
#include "support/child_support.h"
#include "support/manager_process.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

// A fake desktop opener that records the URLs it was asked to open.
std::string fakeOpener(const TempDir& dir) {
  // The script appends, so a second call would leave a second line; the tests that compare the
  // whole file rely on this to notice an extra opening.
  const std::string bin = dir.file("bin");
  std::filesystem::create_directories(bin);
  writeFile(bin + "/xdg-open", "#!/bin/sh\necho \"$@\" >> " + dir.file("opened.txt") + "\n", 0755);
  // The fake's directory comes first, so it is found before an installed xdg-open; the system
  // directories stay on the path for ordinary commands.
  return bin + ":/usr/bin:/bin";
}

// A listening socket on 127.0.0.1:port (0: any free one); -1 on failure.
int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR lets the bind succeed while connections from an earlier test on the same port
  // linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // listen runs only if bind succeeded, and either failure closes the descriptor before -1 is
  // returned. On success the caller owns the descriptor and must close it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Callers compare this with the whole of standard output, so one more line printed there fails
// them.
std::string banner(int port) {
  return "Garrowin Manager running at http://127.0.0.1:" + std::to_string(port) + "\nPress Ctrl+C to exit\n";
}

// What `request` sends, with another Host (and Origin, when given).
HttpReply requestWithHost(int port, const std::string& method, const std::string& target,
                          const std::string& host, const std::string& origin = "") {
  // Written by hand because Host has to differ from the address connected to. Each header ends in
  // its own CRLF, and the bare CRLF added at the send is the empty line that closes the headers.
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  if (!origin.empty()) raw += "Origin: " + origin + "\r\n";
  if (method == "POST") raw += "Content-Length: 0\r\n";
  return sendRaw(port, raw + "\r\n");
}

// The output is read after the exit, when it is complete. The expected text comes from the same
// usageText() that the program's own sources declare, so rewording the usage needs no change here.
TEST(CommandLine, HelpPrintsTheUsageAndStartsNothing) {
  TempDir dir;
  ManagerProcess manager(dir.path(), fakeOpener(dir));
  manager.arguments({"--help"});
  ASSERT_TRUE(manager.start());
  EXPECT_EQ(manager.wait(), 0);
  EXPECT_EQ(manager.out(), garrowin::usageText());
  EXPECT_EQ(manager.err(), "");
  EXPECT_FALSE(fileExists(dir.file("opened.txt")));
}

TEST(CommandLine, VersionIsTheProjectVersion) {
  std::smatch m;
  // The match results point into this string, so it has to be a named variable that lives as long
  // as they do. With VERSION 1.2.3 in the project line, group 1 is "1.2.3" and the expected output
  // "garrowin-gui 1.2.3".
  const std::string lists = readFile(std::string(SOURCE_DIR) + "/CMakeLists.txt");
  ASSERT_TRUE(std::regex_search(lists, m, std::regex(R"(project\(garrowin_manager VERSION ([0-9.]+))")));
  TempDir dir;
  ManagerProcess manager(dir.path(), fakeOpener(dir));
  manager.arguments({"--version"});
  ASSERT_TRUE(manager.start());
  EXPECT_EQ(manager.wait(), 0);
  EXPECT_EQ(manager.out(), "garrowin-gui " + m[1].str() + "\n");
  EXPECT_EQ(manager.err(), "");
}

TEST(CommandLine, BadInvocationsExitWithStatus2AndBindNothing) {
  // Several cases give this valid port and then an error elsewhere, so a good --port must not lead
  // to listening before the rest of the line has been checked.
  const int spare = freePort();
  const std::string port = std::to_string(spare);
  // Each case pairs the arguments with the message alone; the program's name and the usage are
  // added in the comparison. 0 and 65536 lie just outside the accepted range, and in the last case
  // the known group root passes, so the error names the second group.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--port"}, "--port needs a port number (1 to 65535)"},
      {{"--port", "0"}, "--port needs a port number (1 to 65535), not '0'"},
      {{"--port", "65536"}, "--port needs a port number (1 to 65535), not '65536'"},
      {{"--port", "http"}, "--port needs a port number (1 to 65535), not 'http'"},
      {{"--bind", "0.0.0.0"}, "unknown option '--bind'"},
      {{"--port", port, "extra"}, "unexpected argument 'extra'"},
      {{"--no-browser", "--port", port, "--verbose"}, "unknown option '--verbose'"},
      {{"--port", port, "--log-max-size", "1e6"},
       "--log-max-size needs a size in bytes (a whole number, 0 or more), not '1e6'"},
      {{"--start-server", "--port", port, "--allow-group"}, "--allow-group needs a group name"},
      {{"--start-server", "--port", port, "--allow-group", "root", "--allow-group", "no-such-group-of-gw"},
       "--allow-group: unknown group 'no-such-group-of-gw'"},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(args.back());
    TempDir dir;
    ManagerProcess manager(dir.path(), fakeOpener(dir));
    manager.arguments(args);
    ASSERT_TRUE(manager.start());
    EXPECT_EQ(manager.wait(), 2);
    EXPECT_EQ(manager.out(), "");
    EXPECT_EQ(manager.err(), "garrowin-gui: " + error + "\n" + garrowin::usageText());
    EXPECT_FALSE(canConnect("127.0.0.1", 9090));
    EXPECT_FALSE(canConnect("127.0.0.1", spare));
    EXPECT_FALSE(fileExists(dir.file("opened.txt")));
  }
}

TEST(CommandLine, AnotherPortWhen9090IsTaken) {
  // Held until the end of the test, so a manager that still tried 9090 could not bind it.
  const int blocker = listenOn(9090);
  ASSERT_GE(blocker, 0) << "9090 must be free for this test";
  const int port = freePort();
  const std::string own = "127.0.0.1:" + std::to_string(port);
  TempDir dir;
  ManagerProcess manager(dir.path(), fakeOpener(dir));
  manager.arguments({"--port", std::to_string(port)}, port);
  ASSERT_TRUE(manager.start());
  ASSERT_TRUE(manager.waitForPort()) << manager.err();
  EXPECT_EQ(manager.out(), banner(port));
  // The shell creates the file before echo writes to it, so the wait is for the newline and not
  // for the file.
  ASSERT_TRUE(waitFor([&] { return readFile(dir.file("opened.txt")).find('\n') != std::string::npos; }));
  EXPECT_EQ(readFile(dir.file("opened.txt")), "http://" + own + "\n");

  auto page = request(port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html");
  auto status = request(port, "GET", "/api/status");
  EXPECT_EQ(status.status, 200);
  // --port moves the panel only: the server's own port is still reported as 8080.
  EXPECT_NE(status.body.find("\"server_port\":\"8080\""), std::string::npos) << status.body;
  EXPECT_EQ(requestWithHost(port, "GET", "/api/status", "localhost:" + std::to_string(port)).status, 200);
  // 9090's names are another site's now.
  EXPECT_EQ(requestWithHost(port, "GET", "/api/status", "127.0.0.1:9090").status, 403);
  EXPECT_EQ(requestWithHost(port, "GET", "/", "127.0.0.1:9090").status, 403);
  // Host is the right one here, so the refusal comes from Origin alone.
  EXPECT_EQ(requestWithHost(port, "POST", "/api/stop", own, "http://127.0.0.1:9090").status, 403);
  // Only "not refused" is checked, since no server was started and the answer to a stop is beside
  // the point.
  EXPECT_NE(requestWithHost(port, "POST", "/api/stop", own, "http://" + own).status, 403);

  manager.signal(SIGTERM);
  EXPECT_EQ(manager.wait(), 0);
  EXPECT_EQ(manager.err(), "");
  ::close(blocker);
}

// Absence has no event of its own, so a witness supplies one: a second
// manager, started only once the first listens, opens its page through the
// same fake opener. The first one's browser task (had it one) started before
// its listener, so it would have reached the opener before the witness's
// did; once the witness's URL is there and its opener reaped, the first
// one's is missing for good.
TEST(CommandLine, NoBrowserRunsNoOpener) {
  TempDir dir;
  // Both managers get this same path, so an opening by either would land in the one opened.txt.
  const std::string path = fakeOpener(dir);
  ManagerProcess quiet(dir.path(), path);
  quiet.arguments({"--no-browser"});
  ASSERT_TRUE(quiet.start());
  ASSERT_TRUE(quiet.waitForPort()) << quiet.err();
  EXPECT_EQ(quiet.out(), banner(9090));

  TempDir witnessDir;
  // The first manager holds the default 9090, so the witness needs a port of its own.
  const int port = freePort();
  ManagerProcess witness(witnessDir.path(), path);
  witness.arguments({"--port", std::to_string(port)}, port);
  ASSERT_TRUE(witness.start());
  ASSERT_TRUE(witness.waitForPort()) << witness.err();
  ASSERT_TRUE(waitFor([&] { return readFile(dir.file("opened.txt")).find('\n') != std::string::npos; }));
  EXPECT_TRUE(waitFor([&] { return witness.children().empty(); }));
  EXPECT_TRUE(quiet.children().empty());
  // Equality, not a search: an opening by the first manager would add a line with port 9090.
  EXPECT_EQ(readFile(dir.file("opened.txt")), "http://127.0.0.1:" + std::to_string(port) + "\n");

  EXPECT_EQ(request(9090, "GET", "/").status, 200);
  quiet.signal(SIGTERM);
  witness.signal(SIGTERM);
  EXPECT_EQ(quiet.wait(), 0);
  EXPECT_EQ(witness.wait(), 0);
}

// Unattended: the server is started once the panel is served, exactly as
// the Start button starts it, and Keep running is on from the start. A start
// that fails leaves the status "error" and the panel served.
TEST(CommandLine, StartServerAndKeepRunning) {
  TempDir dir;
  ASSERT_EQ(::symlink(testing_support::scriptedChild().c_str(), dir.file("garrowin").c_str()), 0);
  // "wait" keeps the child alive after its line of output, so the status can stay "running" while
  // the checks are made.
  writeFile(dir.file("config.yaml"), testing_support::script({"out hello", "wait"}));
  ManagerProcess manager(dir.path(), fakeOpener(dir));
  manager.arguments({"--no-browser", "--start-server", "--keep-running"});
  ASSERT_TRUE(manager.start());
  ASSERT_TRUE(manager.waitForPort()) << manager.err();
  // Polled, because the port accepts before the server has been started.
  EXPECT_TRUE(waitFor([] { return request(9090, "GET", "/api/status").body.find("\"status\":\"running\"") !=
                                  std::string::npos; }));
  const std::string log = request(9090, "GET", "/api/logs").body;
  EXPECT_NE(log.find("Starting Garrowin server..."), std::string::npos) << log;
  EXPECT_NE(request(9090, "GET", "/api/supervision").body.find("\"keep_running\":true"), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return request(9090, "GET", "/api/logs").body.find("hello") != std::string::npos; }));
  manager.signal(SIGTERM);
  // The first manager has to be gone before the second starts, as both use 9090.
  EXPECT_EQ(manager.wait(), 0);

  // Nothing is linked as "garrowin" in this directory, so the start has no program to run and
  // fails.
  TempDir empty;
  ManagerProcess alone(empty.path(), fakeOpener(empty));
  alone.arguments({"--no-browser", "--start-server"});
  ASSERT_TRUE(alone.start());
  ASSERT_TRUE(alone.waitForPort()) << alone.err();
  EXPECT_TRUE(waitFor([] { return request(9090, "GET", "/api/status").body.find("\"status\":\"error\"") !=
                                  std::string::npos; }));
  EXPECT_NE(request(9090, "GET", "/api/logs").body.find("ERROR: "), std::string::npos);
  EXPECT_EQ(request(9090, "GET", "/").status, 200);
  alone.signal(SIGTERM);
  EXPECT_EQ(alone.wait(), 0);
}

}  // namespace
