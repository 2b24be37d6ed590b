// The real binary under a service manager, as systemd runs it: the notify
// protocol on a real datagram socket (a path and an abstract name), the
// watchdog's pings, the child kept out of the protocol, and the journal on
// standard output.
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/account_support.h"
#include "support/child_support.h"
#include "support/manager_process.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A socket in place of systemd's notify socket, bound to a path in `dir` or
// to an abstract name; `name` is what NOTIFY_SOCKET holds.
class NotifySocket {
 public:
  NotifySocket(const TempDir& dir, bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    socklen_t length;
    if (abstract) {
      name_ = "@garrowin-test-notify-" + std::to_string(::getpid()) + "-" + std::to_string(fd_);
      std::memcpy(a.sun_path, name_.data(), name_.size());
      a.sun_path[0] = '\0';
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    } else {
      name_ = dir.file("notify");
      std::memcpy(a.sun_path, name_.data(), name_.size());
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + 1);
    }
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), length) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }

  // The next message, or nothing when none comes within `wait`.
  std::optional<std::string> next(milliseconds wait = milliseconds(10000)) {
    timeval t{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // Messages until one satisfies `last` (included) or none comes for `wait`.
  template <typename Last>
  std::vector<std::string> until(Last&& last, milliseconds wait = milliseconds(10000)) {
    std::vector<std::string> got;
    while (auto m = next(wait)) {
      got.push_back(*m);
      if (last(*m)) break;
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::string name_;
};

std::size_t count(const std::vector<std::string>& messages, const std::string& what) {
  std::size_t n = 0;
  for (const auto& m : messages) n += m == what;
  return n;
}

bool running(ManagerProcess& m) { return ::kill(m.pid(), 0) == 0; }

// The manager in a directory of its own, with the scripted child beside it
// as its server.
struct Service {
  Service() : process(dir.path(), "/usr/bin:/bin") {
    EXPECT_EQ(::symlink(scriptedChild().c_str(), dir.file("garrowin").c_str()), 0);
  }
  // What the server does at its next start.
  void child(const std::vector<std::string>& lines) { writeFile(dir.file("config.yaml"), script(lines)); }
  // Starts the manager with --start-server, telling `notify`; `env` beside NOTIFY_SOCKET.
  bool startUnder(const NotifySocket& notify, std::vector<std::string> env) {
    env.push_back("NOTIFY_SOCKET=" + notify.name());
    process.environment(env);
    process.arguments({"--no-browser", "--start-server"});
    return notify.bound() && process.start();
  }
  TempDir dir;
  ManagerProcess process;
};

// READY once the port accepts, the status line at a start and a stop,
// watchdog pings while it runs, STOPPING when its end begins, and a child
// that cannot speak for the service: for both kinds of address.
TEST(ServiceManager, TellsReadinessStatusPingsAndStoppingOverTheNotifySocket) {
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract name" : "path");
    Service s;
    s.child({"pidfile " + s.dir.file("child.pid"), "report " + s.dir.file("report"), "wait"});
    NotifySocket notify(s.dir, abstract);
    ASSERT_TRUE(s.startUnder(notify, {"WATCHDOG_USEC=200000"}));

    // Nothing comes before READY=1, and the port accepts the moment it has.
    const auto first = notify.next();
    ASSERT_TRUE(first) << s.process.err();
    EXPECT_EQ(*first, "READY=1");
    EXPECT_TRUE(canConnect("127.0.0.1", 9090));

    const int pid = waitPidFile(s.dir.file("child.pid"));
    ASSERT_GT(pid, 0);
    const std::string runningLine = "STATUS=Protection server running (PID " + std::to_string(pid) + ")";
    const auto started = notify.until([&](const std::string& m) { return m == runningLine; });
    ASSERT_EQ(started.empty() ? "" : started.back(), runningLine);
    // A watchdog of 200 ms: a ping every 100 ms while it serves.
    const auto pings = notify.until([](const std::string& m) { return m == "WATCHDOG=1"; });
    EXPECT_EQ(pings.empty() ? "" : pings.back(), "WATCHDOG=1");

    ASSERT_EQ(request(9090, "POST", "/api/stop").status, 200);
    const auto stopped = notify.until([](const std::string& m) { return m == "STATUS=Protection server stopped"; });
    ASSERT_FALSE(stopped.empty());
    EXPECT_EQ(stopped.back(), "STATUS=Protection server stopped");
    EXPECT_EQ(count(stopped, "STATUS=Protection server stopping (PID " + std::to_string(pid) + ")"), 1u);

    const std::string report = readFile(s.dir.file("report"));
    EXPECT_NE(report.find("\nservice-env\n"), std::string::npos) << report;

    s.process.signal(SIGTERM);
    const auto end = notify.until([](const std::string& m) { return m == "STOPPING=1"; });
    EXPECT_EQ(end.empty() ? "" : end.back(), "STOPPING=1");
    EXPECT_EQ(s.process.wait(), 0);
  }
}

// A stop that holds the supervisor through its whole grace period (a child
// that goes on after the interrupt, then the kill) costs no ping, and
// STOPPING=1 comes at the beginning of the manager's end, not at its close.
TEST(ServiceManager, PingsGoOnThroughTheGracePeriodOfTheLastStop) {
  Service s;
  s.child({"pidfile " + s.dir.file("child.pid"), "note-int " + s.dir.file("interrupted"), "wait"});
  NotifySocket notify(s.dir, false);
  ASSERT_TRUE(s.startUnder(notify, {"WATCHDOG_USEC=1000000"}));
  const int pid = waitPidFile(s.dir.file("child.pid"));
  ASSERT_GT(pid, 0);
  const std::string runningLine = "STATUS=Protection server running (PID " + std::to_string(pid) + ")";
  ASSERT_FALSE(notify.until([&](const std::string& m) { return m == runningLine; }).empty());

  s.process.signal(SIGTERM);
  const auto begun = notify.until([](const std::string& m) { return m == "STOPPING=1"; });
  ASSERT_EQ(begun.empty() ? "" : begun.back(), "STOPPING=1");
  EXPECT_TRUE(running(s.process));
  EXPECT_FALSE(processGone(pid));
  // Every message until the manager has gone: the 5 s of grace at a ping
  // every 0.5 s.
  std::vector<std::string> rest;
  while (auto m = notify.next(milliseconds(3000))) rest.push_back(*m);
  EXPECT_TRUE(fileExists(s.dir.file("interrupted")));
  EXPECT_GE(count(rest, "WATCHDOG=1"), 6u);
  EXPECT_EQ(s.process.wait(), 0);
}

// WATCHDOG_PID naming another process: the watchdog is not ours to feed.
TEST(ServiceManager, NoPingsForAnotherProcess) {
  Service s;
  s.child({"wait"});
  NotifySocket notify(s.dir, true);
  ASSERT_TRUE(s.startUnder(notify, {"WATCHDOG_USEC=20000", "WATCHDOG_PID=1"}));
  ASSERT_TRUE(notify.next());
  ASSERT_FALSE(notify.until([](const std::string& m) { return m.starts_with("STATUS=Protection server running"); })
                   .empty());
  // A start, a stop and an end: at the pace of 10 ms, pings would be among
  // these many times over.
  ASSERT_EQ(request(9090, "POST", "/api/stop").status, 200);
  std::vector<std::string> all =
      notify.until([](const std::string& m) { return m == "STATUS=Protection server stopped"; });
  s.process.signal(SIGTERM);
  const auto end = notify.until([](const std::string& m) { return m == "STOPPING=1"; });
  all.insert(all.end(), end.begin(), end.end());
  EXPECT_EQ(s.process.wait(), 0);
  EXPECT_EQ(all.empty() ? "" : all.back(), "STOPPING=1");
  EXPECT_EQ(count(all, "WATCHDOG=1"), 0u);
}

// With standard output on the journal (JOURNAL_STREAM names its device and
// inode), every log line goes there too, with its priority and no time.
TEST(ServiceManager, LogLinesGoToTheJournalWithTheirPriorities) {
  Service s;
  s.child({"out hello from the server", "out ERROR: said by the server", "exit 3"});
  // The file the manager's standard output is opened on, made first so
  // that its inode is known (the open keeps it).
  writeFile(s.dir.file("stdout.txt"), "");
  struct stat st{};
  ASSERT_EQ(::stat(s.dir.file("stdout.txt").c_str(), &st), 0);
  s.process.environment({"JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)});
  s.process.arguments({"--no-browser", "--start-server"});
  ASSERT_TRUE(s.process.start());
  ASSERT_TRUE(s.process.waitForPort()) << s.process.err();
  ASSERT_TRUE(waitFor([&] { return s.process.out().find("Server exited with error") != std::string::npos; }))
      << s.process.out();
  // A refused connection (another account), when the test may act as one.
  if (runningAsRoot()) {
    const std::string got = asAccount(kNobody, kNobody, [] { return std::to_string(request(9090, "GET", "/").status); });
    EXPECT_EQ(got, "403");
  }
  // A stop that ends in the kill, and a start that finds no program.
  s.child({"ignore-int", "pidfile " + s.dir.file("child.pid"), "wait"});
  ASSERT_EQ(request(9090, "POST", "/api/start").status, 200);
  ASSERT_GT(waitPidFile(s.dir.file("child.pid")), 0);
  ASSERT_EQ(request(9090, "POST", "/api/stop").status, 200);
  ASSERT_TRUE(waitFor([&] { return s.process.out().find("<6>Server exited with error: ") != std::string::npos; },
                      seconds(15)));
  ASSERT_EQ(::unlink(s.dir.file("garrowin").c_str()), 0);
  ASSERT_EQ(request(9090, "POST", "/api/start").status, 200);
  ASSERT_TRUE(waitFor([&] { return s.process.out().find("ERROR: Server binary not found") != std::string::npos; }));
  s.process.signal(SIGTERM);
  EXPECT_EQ(s.process.wait(), 0);

  const std::string out = s.process.out();
  const std::string expected[] = {
      "<6>Starting Garrowin server...\n",
      "<6>Server started (PID: ",
      "<6>hello from the server\n",
      "<3>ERROR: said by the server\n",
      "<4>Server exited with error: exit status 3\n",
      "<6>Stopping server...\n",
      "<4>Server force killed\n",
      "<6>Server exited with error: ",  // the end the stop asked for
      "<3>ERROR: Server binary not found at ",
  };
  for (const std::string& line : expected) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  if (runningAsRoot()) {
    EXPECT_NE(out.find("<4>Refused a connection from another account (uid 65534)\n"), std::string::npos) << out;
  }
  // The banner, and otherwise nothing without a priority, nor a time stamp.
  std::size_t bare = 0;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    if (!std::regex_match(line, std::regex("<[346]>[^\\[].*"))) ++bare;
  }
  EXPECT_EQ(bare, 2u) << out;
  EXPECT_NE(out.find("Garrowin Manager running at http://127.0.0.1:9090\nPress Ctrl+C to exit\n"),
            std::string::npos);
}

// A JOURNAL_STREAM that names another file (inherited from a parent whose
// output was the journal) leaves the console with the banner only.
TEST(ServiceManager, AJournalStreamOfAnotherFileIsNotTheJournal) {
  Service s;
  s.child({"out hello", "wait"});
  s.process.environment({"JOURNAL_STREAM=1:1"});
  s.process.arguments({"--no-browser", "--start-server"});
  ASSERT_TRUE(s.process.start());
  ASSERT_TRUE(s.process.waitForPort()) << s.process.err();
  ASSERT_TRUE(waitFor([] { return request(9090, "GET", "/api/logs").body.find("hello") != std::string::npos; }));
  s.process.signal(SIGTERM);
  EXPECT_EQ(s.process.wait(), 0);
  EXPECT_EQ(s.process.out(), "Garrowin Manager running at http://127.0.0.1:9090\nPress Ctrl+C to exit\n");
}

}  // namespace

namespace {

// The unit starts /usr/bin/garrowin-gui, a link to /opt/garrowin/garrowin-gui:
// the server is looked for beside the file the link resolves to.
TEST(ServiceManager, StartedThroughALinkItFindsTheServerBesideTheFileLinkedTo) {
  TempDir root;
  const std::string opt = root.file("opt"), bin = root.file("bin");
  ASSERT_EQ(::mkdir(opt.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(scriptedChild().c_str(), (opt + "/garrowin").c_str()), 0);
  writeFile(opt + "/config.yaml", script({"pidfile " + root.file("child.pid"), "wait"}));
  ManagerProcess manager(opt, "/usr/bin:/bin");
  ASSERT_EQ(::symlink((opt + "/garrowin-gui").c_str(), (bin + "/garrowin-gui").c_str()), 0);
  // sh runs the link in place of the copy ($1), with the manager's arguments.
  manager.runThrough({"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", bin + "/garrowin-gui"});
  manager.arguments({"--no-browser", "--start-server"});
  ASSERT_TRUE(manager.start());
  ASSERT_TRUE(manager.waitForPort()) << manager.err();
  EXPECT_GT(waitPidFile(root.file("child.pid")), 0);
  EXPECT_NE(request(9090, "GET", "/api/status").body.find(opt + "/config.yaml"), std::string::npos);
  manager.signal(SIGTERM);
  EXPECT_EQ(manager.wait(), 0);
}

}  // namespace
