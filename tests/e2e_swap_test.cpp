// The upgrade in place with the real binaries: the manager executes the
// binary installed at its path (a second build with another version stands
// for the upgrade) in its own process, and the running server stays its
// child throughout. The refusals, the way back, a child's exit and a
// SIGTERM during the swap, the requests made during it (answered by the
// image that serves next, never cut), and what 50 swaps leave behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_support.h"
#include "support/manager_process.h"
#include "support/prometheus_parse.h"
#include "support/stream_client.h"
#include "support/test_support.h"

using namespace testing_support;
using nlohmann::json;

namespace {

const std::string kVersion = GARROWIN_VERSION;
const std::string kNext = std::string(GARROWIN_VERSION) + "+next";

std::string sequenceServer() { return std::string(FIXTURE_DIR) + "/sequence_server"; }

// The manager in a directory of its own, its server beside it.
struct Swap {
  explicit Swap(const std::string& server = scriptedChild()) : process(dir.path(), "/usr/bin:/bin") {
    EXPECT_EQ(::symlink(server.c_str(), dir.file("garrowin").c_str()), 0);
  }
  // The manager is killed at the end, and its parent-death interrupt does
  // not end a child that ignores interrupts: its group goes first, so that
  // no test leaves a server behind.
  ~Swap() {
    if (seenChild_ > 0) ::kill(-seenChild_, SIGKILL);
  }
  void child(const std::vector<std::string>& lines) { writeFile(dir.file("config.yaml"), script(lines)); }
  bool start(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    args.insert(args.begin(), {"--no-browser", "--start-server"});
    process.arguments(args);
    process.environment(env);
    return process.start() && process.waitForPort();
  }
  // `binary` put in place of the manager's file as a package manager does:
  // a new file renamed over the old one, which the running image keeps.
  void install(const std::string& binary, int mode = 0755) {
    const std::string next = dir.file("garrowin-gui.dpkg-new");
    std::filesystem::copy_file(binary, next, std::filesystem::copy_options::overwrite_existing);
    ::chmod(next.c_str(), static_cast<mode_t>(mode));
    ASSERT_EQ(::rename(next.c_str(), dir.file("garrowin-gui").c_str()), 0);
  }
  json info() {
    const HttpReply r = request(9090, "GET", "/api/manager");
    json j = json::parse(r.body, nullptr, false);
    return r.status == 200 && j.is_object() ? j : json::object();
  }
  // Waits until the outcome of the reload after `reloads` is known.
  json outcome(std::int64_t reloads) {
    json now;
    waitFor([&] {
      now = info();
      return now.value("reloads", std::int64_t{0}) > reloads && !now.value("reloading", true);
    }, std::chrono::seconds(20));
    return now;
  }
  // The server's pid as the manager shows it, 0 when none runs (or no
  // manager answers), once the manager's parent of it.
  int childPid() {
    const json status = json::parse(request(9090, "GET", "/api/status").body, nullptr, false);
    const int pid = status.is_object() ? status.value("pid", 0) : 0;
    if (pid > 0 && parentOf(pid) == process.pid()) return seenChild_ = pid;
    return 0;
  }
  TempDir dir;
  ManagerProcess process;

 private:
  int seenChild_ = 0;  // the newest child seen, the leader of its group
};

// The start time of `pid`, in clock ticks since boot (field 22 of its stat).
std::string startTime(int pid) {
  const std::string stat = procStat(std::to_string(pid));
  std::size_t at = stat.rfind(')');
  for (int field = 2; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
  return at == std::string::npos ? "" : stat.substr(at + 1, stat.find(' ', at + 1) - at - 1);
}

std::size_t entries(const std::string& dir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += !e.path().empty();
  return n;
}

// The numbers of the "seq N" lines among `lines`, in their order.
std::vector<long> sequence(const std::vector<std::string>& lines) {
  std::vector<long> seq;
  for (const std::string& line : lines) {
    const std::size_t at = line.find("seq ");
    if (at != std::string::npos) seq.push_back(std::atol(line.c_str() + at + 4));
  }
  return seq;
}

// Each number once, one after the other.
::testing::AssertionResult consecutive(const std::vector<long>& seq) {
  for (std::size_t i = 1; i < seq.size(); ++i)
    if (seq[i] != seq[i - 1] + 1)
      return ::testing::AssertionFailure() << "seq " << seq[i - 1] << " followed by " << seq[i];
  return ::testing::AssertionSuccess();
}

// The real `garrowin-gui --reload`: its exit status and what it printed.
std::pair<int, std::string> reloadCommand(const std::string& binary) {
  std::string out;
  FILE* p = ::popen((binary + " --reload 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Twenty swaps under a server that writes a line every millisecond, with
// connections to its port and requests to the panel (a connection each)
// tried every millisecond: the same child throughout (pid and start time),
// no connection refused, every request to the panel answered whole, and
// every line once, in order, in the ring and in the log file.
TEST(Swap, TwentySwapsKeepTheChildEveryLineAndEveryConnection) {
  Swap s(sequenceServer());
  const int port = freePort();
  writeFile(s.dir.file("config.yaml"), std::to_string(port) + "\n");
  ASSERT_TRUE(s.start({"--log-file", s.dir.file("log.txt")})) << s.process.err();
  ASSERT_TRUE(waitFor([&] { return canConnect("127.0.0.1", port); }));
  const int child = s.childPid();
  ASSERT_GT(child, 0);
  const std::string started = startTime(child);
  const auto began = std::chrono::steady_clock::now();

  std::atomic<bool> probing{true};
  std::atomic<int> probes{0}, failures{0}, unanswered{0};
  std::thread prober([&] {
    while (probing.load()) {
      failures += !canConnect("127.0.0.1", port);
      // The request the old image takes is answered before its exec, or
      // waits in the backlog for the new image: never cut.
      const HttpReply reply = request(9090, "GET", "/api/status");
      const json body = json::parse(reply.body, nullptr, false);
      unanswered += reply.status != 200 || !body.is_object() || !body.contains("status");
      ++probes;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string was = kVersion;
  for (int i = 1; i <= 20; ++i) {
    const std::string to = i % 2 ? kNext : kVersion;
    s.install(i % 2 ? NEXT_MANAGER_BINARY : MANAGER_BINARY);
    const auto [status, said] = reloadCommand(s.dir.file("garrowin-gui"));
    ASSERT_EQ(status, 0) << said << s.process.err();
    EXPECT_EQ(said, "garrowin-gui: switched to " + to + " (was " + was + ")\n");
    was = to;
    const json now = s.info();
    EXPECT_EQ(now.value("image", 0), i + 1);
    EXPECT_EQ(now.value("version", std::string()), to);
    EXPECT_EQ(s.childPid(), child);
  }
  probing = false;
  prober.join();
  EXPECT_GT(probes.load(), 20);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_EQ(startTime(child), started);
  EXPECT_EQ(parentOf(child), s.process.pid());

  const auto metrics = parseMetrics(request(9090, "GET", "/metrics").body);
  EXPECT_EQ(metrics.at("garrowin_manager_reloads_total{result=switched}"), 20);
  EXPECT_EQ(metrics.at("garrowin_manager_reloads_total{result=kept}"), 0);
  EXPECT_EQ(metrics.at("garrowin_manager_info{version=" + kVersion + "}"), 1);

  // The sampler's history goes on at one sample a second, whatever the swaps.
  const json resources = json::parse(request(9090, "GET", "/api/resources").body, nullptr, false);
  ASSERT_TRUE(resources.is_object());
  EXPECT_EQ(resources.value("launch", 0), 1);
  EXPECT_TRUE(resources.value("sampling", false));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  EXPECT_GE(resources.at("history").size(), 1u);
  EXPECT_LE(resources.at("history").size(), static_cast<std::size_t>(seconds.count()) + 2) << resources.dump();

  const json ring = json::parse(request(9090, "GET", "/api/logs").body, nullptr, false);
  ASSERT_TRUE(ring.is_object());
  const std::vector<long> inRing = sequence(ring.at("logs").get<std::vector<std::string>>());
  EXPECT_GT(inRing.size(), 100u);
  EXPECT_TRUE(consecutive(inRing));

  s.process.signal(SIGTERM);
  EXPECT_EQ(s.process.wait(), 0);
  const std::vector<long> inFile = sequence(linesOf(readFile(s.dir.file("log.txt"))));
  ASSERT_FALSE(inFile.empty());
  EXPECT_EQ(inFile.front(), 1);
  EXPECT_TRUE(consecutive(inFile));
  EXPECT_GE(inFile.back(), inRing.back());
}

// A log stream ends with the old image and, asked again with the id of its
// last line, resumes after it in the new one: no line lost, none twice.
TEST(Swap, ALogStreamResumesByItsIdsInTheNewImage) {
  Swap s;
  s.child({"out one", "pause 800", "out two", "wait"});
  ASSERT_TRUE(s.start());
  std::string last;
  {
    StreamClient stream(9090, "/api/logs/stream");
    const std::string& seen = stream.readUntil("] one\"");
    ASSERT_NE(seen.find("] one\""), std::string::npos) << seen;
    const std::size_t id = seen.rfind("id: ");
    last = seen.substr(id + 4, seen.find('\n', id) - id - 4);
    s.install(NEXT_MANAGER_BINARY);
    ASSERT_EQ(request(9090, "POST", "/api/manager/reload").status, 202);
    stream.readUntil("never comes");  // until the old image's end closes it
  }
  StreamClient resumed(9090, "/api/logs/stream", last);
  const std::string& after = resumed.readUntil("] two\"");
  EXPECT_NE(after.find("Manager switched to " + kNext), std::string::npos) << after;
  EXPECT_NE(after.find("] two\""), std::string::npos) << after;
  EXPECT_EQ(after.find("] one\""), std::string::npos) << after;
  EXPECT_NE(after.find("id: " + std::to_string(std::stoul(last) + 1) + "\n"), std::string::npos) << after;
}

// What each refusal leaves: a 409 with the reason, the same child, no new
// image, the outcome "refused" in the API, the metrics and the log.
TEST(Swap, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> child;
    std::vector<std::string> args;
    std::function<void(Swap&)> before;  // right before the request
    const char* reason;
    bool sameChild = true;  // false where the test's own request ends it
  };
  const std::vector<Case> cases = {
      {"an event command under way",
       {"wait"},
       {"--on-event", "touch ran; cat event-fifo >/dev/null"},
       [](Swap& s) {
         s.install(NEXT_MANAGER_BINARY);
         ASSERT_TRUE(waitFor([&] { return fileExists(s.dir.file("ran")); }));
       },
       "an event command is under way"},
      {"missing binary", {"wait"}, {}, [](Swap& s) { std::filesystem::remove(s.dir.file("garrowin-gui")); },
       "the installed binary is missing"},
      {"not executable", {"wait"}, {}, [](Swap& s) { s.install(NEXT_MANAGER_BINARY, 0644); }, "Permission denied"},
      {"refuses the state version at the check",
       {"wait"},
       {},
       [](Swap& s) {
         writeFile(s.dir.file("garrowin-gui.dpkg-new"),
                   "#!/bin/sh\n[ \"$1\" = --can-take-over ] && echo \"no: this binary takes over state version 2, "
                   "not $2\" && exit 1\necho garrowin-gui 9.9.9\n",
                   0755);
         ASSERT_EQ(::rename(s.dir.file("garrowin-gui.dpkg-new").c_str(), s.dir.file("garrowin-gui").c_str()), 0);
       },
       "takes over state version 2, not 1"},
      {"a stop under way",
       {"ignore-int", "wait"},
       {},
       [](Swap& s) {
         s.install(NEXT_MANAGER_BINARY);
         ASSERT_EQ(request(9090, "POST", "/api/stop").status, 200);
       },
       "under way", false},
      {"a restart's pause",
       {"wait"},
       {},
       [](Swap& s) {
         s.install(NEXT_MANAGER_BINARY);
         ASSERT_EQ(request(9090, "POST", "/api/restart").status, 200);
       },
       "under way", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Swap s;
    s.child(c.child);
    // Where the event command waits for as long as the test runs.
    ASSERT_EQ(::mkfifo(s.dir.file("event-fifo").c_str(), 0600), 0);
    ASSERT_TRUE(s.start(c.args)) << s.process.err();
    ASSERT_TRUE(waitFor([&] { return s.childPid() > 0; }));
    const int child = s.childPid();
    c.before(s);
    const HttpReply r = request(9090, "POST", "/api/manager/reload");
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << r.body;
    const json now = s.info();
    EXPECT_EQ(now.value("image", 0), 1);
    EXPECT_EQ(now.value("version", std::string()), kVersion);
    ASSERT_TRUE(now.contains("lastReload") && now["lastReload"].is_object()) << now.dump();
    EXPECT_EQ(now["lastReload"].value("result", std::string()), "refused");
    const auto metrics = parseMetrics(request(9090, "GET", "/metrics").body);
    EXPECT_EQ(metrics.at("garrowin_manager_reloads_total{result=refused}"), 1);
    const std::string logs = request(9090, "GET", "/api/logs").body;
    EXPECT_NE(logs.find("Manager reload requested by "), std::string::npos);
    EXPECT_NE(logs.find("Manager reload refused: "), std::string::npos) << logs;
    if (c.sameChild) {
      EXPECT_EQ(s.childPid(), child);
    }
  }
}

// The new image refuses the state it is handed: it executes the old image
// again with the same state, which carries on ("kept", with the reason),
// child and all; the old binary's file is gone from the path by then.
TEST(Swap, AnImageThatRefusesTheStateGoesBackToTheOldOne) {
  Swap s;
  s.child({"wait"});
  ASSERT_TRUE(s.start({}, {"GARROWIN_TEST_REJECT_TAKE_OVER=" + kNext}));
  ASSERT_TRUE(waitFor([&] { return s.childPid() > 0; }));
  const int child = s.childPid();
  s.install(NEXT_MANAGER_BINARY);
  const auto [status, said] = reloadCommand(s.dir.file("garrowin-gui"));
  EXPECT_EQ(status, 1);
  EXPECT_NE(said.find("garrowin-gui: kept " + kVersion + ": "), std::string::npos) << said;
  EXPECT_NE(said.find("refuses the state"), std::string::npos) << said;
  const json now = s.info();
  EXPECT_EQ(now.value("version", std::string()), kVersion);
  EXPECT_EQ(now.value("installedVersion", std::string()), kNext);
  EXPECT_EQ(now.value("image", 0), 3);  // the new image and the old one again
  EXPECT_EQ(now["lastReload"].value("result", std::string()), "kept");
  EXPECT_EQ(s.childPid(), child);
  EXPECT_NE(request(9090, "GET", "/api/logs").body.find("Manager kept " + kVersion + ": "), std::string::npos);
  // It still supervises: a stop reaches the same child.
  ASSERT_EQ(request(9090, "POST", "/api/stop").status, 200);
  EXPECT_TRUE(waitFor([&] { return processGone(child); }));
}

// A swap held right before its exec (a FIFO the old image reads to its end)
// while the test acts: the child's exit, a SIGTERM and a second request.
struct Held {
  explicit Held(Swap& s) : fifo(s.dir.file("hold")) { EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0); }
  std::string env() const { return "GARROWIN_TEST_SWAP_HOLD=" + fifo; }
  // Blocks until the old image has the state and waits at the FIFO.
  void reached() { fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC); }
  void release() {
    ::close(fd);
    fd = -1;
  }
  ~Held() {
    if (fd >= 0) ::close(fd);
  }
  std::string fifo;
  int fd = -1;
};

// The manager started with its child, the next binary installed and a swap
// asked for, which waits at the hold once it has copied the state; `child`
// is the child's pid.
::testing::AssertionResult startHeldSwap(Swap& s, Held& hold, int& child, std::vector<std::string> args = {}) {
  if (!s.start(std::move(args), {hold.env()})) return ::testing::AssertionFailure() << s.process.err();
  if (!waitFor([&] { return s.childPid() > 0; })) return ::testing::AssertionFailure() << "no child";
  child = s.childPid();
  s.install(NEXT_MANAGER_BINARY);
  const int answered = request(9090, "POST", "/api/manager/reload").status;
  if (answered != 202) return ::testing::AssertionFailure() << "the reload was answered " << answered;
  hold.reached();
  return ::testing::AssertionSuccess();
}

// A request to the panel sent while the swap is held: the old image has
// paused, so it waits in the backlog unanswered for the image that serves
// next.
struct Waiting {
  explicit Waiting(const std::string& target) : fd(connectTo(9090)) {
    EXPECT_TRUE(sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:9090\r\nConnection: close\r\n\r\n"));
  }
  bool unanswered() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  ~Waiting() { ::close(fd); }
  int fd;
};

TEST(Swap, TheChildThatExitsDuringTheSwapIsReportedByTheNewImage) {
  Swap s;
  s.child({"on-int 7", "wait"});
  Held hold(s);
  int child = 0;
  ASSERT_TRUE(startHeldSwap(s, hold, child));
  const Waiting asked("/api/manager");
  ::kill(child, SIGINT);
  // Exited, and not reaped by the old image.
  ASSERT_TRUE(waitFor([&] { return processState(child) == 'Z'; }));
  EXPECT_TRUE(asked.unanswered());
  hold.release();
  // The request made during the swap is the new image's to answer.
  const HttpReply answer = readReply(asked.fd);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(json::parse(answer.body, nullptr, false).value("version", std::string()), kNext) << answer.body;
  ASSERT_TRUE(waitFor([&] { return s.info().value("version", std::string()) == kNext; }));
  ASSERT_TRUE(waitFor([&] {
    return request(9090, "GET", "/api/logs").body.find("Server exited with error: exit status 7") != std::string::npos;
  }));
  EXPECT_TRUE(waitFor([&] { return processState(child) == 0; }));  // reaped
  EXPECT_NE(request(9090, "GET", "/api/status").body.find("\"stopped\""), std::string::npos);
}

// The exec itself fails (the binary went after the check): the old image
// lets everything go and carries on, its readers and monitor with it.
TEST(Swap, AFailedExecKeepsTheOldImage) {
  Swap s;
  s.child({"out before", "pause 300", "out after", "on-int 0", "wait"});
  Held hold(s);
  int child = 0;
  ASSERT_TRUE(startHeldSwap(s, hold, child));
  const Waiting asked("/api/manager");
  std::filesystem::remove(s.dir.file("garrowin-gui"));
  EXPECT_TRUE(asked.unanswered());
  hold.release();
  // The old image takes connections again and answers the one that waited.
  const HttpReply answer = readReply(asked.fd);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(json::parse(answer.body, nullptr, false).value("version", std::string()), kVersion) << answer.body;
  const json now = s.outcome(0);
  EXPECT_EQ(now.value("version", std::string()), kVersion);
  EXPECT_EQ(now.value("image", 0), 1);
  ASSERT_TRUE(now["lastReload"].is_object()) << now.dump();
  EXPECT_EQ(now["lastReload"].value("result", std::string()), "kept");
  EXPECT_NE(now["lastReload"].value("reason", std::string()).find("No such file"), std::string::npos) << now.dump();
  // The readers read on, and the stop reaches the child.
  EXPECT_TRUE(waitFor([&] { return request(9090, "GET", "/api/logs").body.find("] after\"") != std::string::npos; }));
  ASSERT_EQ(request(9090, "POST", "/api/stop").status, 200);
  EXPECT_TRUE(waitFor([&] { return processGone(child); }));
  EXPECT_TRUE(waitFor([&] { return request(9090, "GET", "/api/logs").body.find("Server stopped") != std::string::npos; }));
}

// The new image cannot open the log file the old one wrote (its directory
// became a file): it takes the server over all the same and says why the
// log has no file, since ending would end the protection with it.
TEST(Swap, ALogFileTheNewImageCannotOpenDoesNotEndTheServer) {
  Swap s;
  s.child({"wait"});
  std::filesystem::create_directory(s.dir.file("logs"));
  ASSERT_TRUE(s.start({"--log-file", s.dir.file("logs/manager.log")})) << s.process.err();
  ASSERT_TRUE(waitFor([&] { return s.childPid() > 0; }));
  const int child = s.childPid();
  std::filesystem::rename(s.dir.file("logs"), s.dir.file("logs.old"));
  writeFile(s.dir.file("logs"), "not a directory\n");
  s.install(NEXT_MANAGER_BINARY);
  ASSERT_EQ(request(9090, "POST", "/api/manager/reload").status, 202);
  const json now = s.outcome(0);
  EXPECT_EQ(now.value("version", std::string()), kNext) << now.dump();
  EXPECT_EQ(now.value("lastReload", json::object()).value("result", std::string()), "switched") << now.dump();
  EXPECT_EQ(s.childPid(), child);
  const std::string logs = request(9090, "GET", "/api/logs").body;
  EXPECT_NE(logs.find("ERROR: cannot open the log file"), std::string::npos) << logs;
  EXPECT_NE(logs.find("the log goes on without its file"), std::string::npos) << logs;
}

TEST(Swap, ASigtermDuringTheSwapStopsTheNewImageGracefully) {
  Swap s;
  s.child({"wait"});
  Held hold(s);
  int child = 0;
  ASSERT_TRUE(startHeldSwap(s, hold, child, {"--log-file", s.dir.file("log.txt")}));
  // Nothing reaches the old image once it has copied the state: a request
  // waits for the new one.
  const Waiting asked("/api/supervision");
  EXPECT_TRUE(asked.unanswered());
  s.process.signal(SIGTERM);
  hold.release();
  EXPECT_EQ(s.process.wait(), 0);
  EXPECT_TRUE(processGone(child));
  // The new image ends the manager (its watcher may take the signal before
  // it logs its switch).
  const std::string log = readFile(s.dir.file("log.txt"));
  const std::size_t taken = log.find("Garrowin Manager " + kNext + " started");
  ASSERT_NE(taken, std::string::npos) << log;
  EXPECT_NE(log.find("Manager switched to " + kNext + " (was " + kVersion + ")"), std::string::npos) << log;
  const std::size_t end = log.find("stop (the manager ends)", taken);
  ASSERT_NE(end, std::string::npos) << log;
  EXPECT_NE(log.find("Server stopped gracefully", end), std::string::npos) << log;
}

// The history's part held in memory only crosses the swap: a launch begun
// with a changed configuration and failing after the swap is still told as
// a failure after a change, by the new image.
TEST(Swap, ALaunchWithAChangedConfigurationFailingAfterTheSwapIsToldAsSuch) {
  Swap s;
  s.child({"on-int 0", "wait"});
  ASSERT_TRUE(s.start());
  ASSERT_TRUE(waitFor([&] { return s.childPid() > 0; }));
  // An operator's stop: this text ran well.
  ASSERT_EQ(request(9090, "POST", "/api/stop").status, 200);
  ASSERT_TRUE(waitFor([&] { return request(9090, "GET", "/api/status").body.find("\"stopped\"") != std::string::npos; }));
  s.child({"pause 400", "exit 1"});
  ASSERT_EQ(request(9090, "POST", "/api/start").status, 200);
  ASSERT_TRUE(waitFor([&] { return s.childPid() > 0; }));
  s.install(NEXT_MANAGER_BINARY);
  ASSERT_EQ(request(9090, "POST", "/api/manager/reload").status, 202);
  ASSERT_TRUE(waitFor([&] { return s.info().value("version", std::string()) == kNext; }));
  EXPECT_TRUE(waitFor([&] {
    return request(9090, "GET", "/api/logs").body.find("Server failed with a configuration changed since it last ran well") !=
           std::string::npos;
  })) << request(9090, "GET", "/api/logs").body;
}

// systemd's notify socket, as a path in the test's directory.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1)) == 0;
    timeval t{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The messages until one that starts with `prefix` (none: "").
  std::string until(const std::string& prefix) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) return "";
      const std::string m(buf, static_cast<std::size_t>(n));
      if (m.rfind(prefix, 0) == 0) return m;
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// The service manager hears RELOADING=1 (with the monotonic time) before the
// exec and READY=1 with the version that serves after it: the new one, or
// the old one that kept itself, with why.
TEST(Swap, TellsTheServiceManagerWhichVersionServes) {
  Swap s;
  s.child({"wait"});
  NotifySocket notify(s.dir.file("notify"));
  ASSERT_TRUE(notify.bound());
  // The release build refuses every state: the second swap goes back.
  ASSERT_TRUE(s.start({}, {"NOTIFY_SOCKET=" + s.dir.file("notify"), "GARROWIN_TEST_REJECT_TAKE_OVER=" + kVersion}));
  EXPECT_EQ(notify.until("READY=1"), "READY=1");
  ASSERT_TRUE(waitFor([&] { return s.childPid() > 0; }));
  const int child = s.childPid();

  s.install(NEXT_MANAGER_BINARY);
  ASSERT_EQ(request(9090, "POST", "/api/manager/reload").status, 202);
  const std::string reloading = notify.until("RELOADING=1");
  EXPECT_EQ(reloading.rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << reloading;
  EXPECT_EQ(notify.until("READY=1"), "READY=1\nSTATUS=Garrowin Manager " + kNext + ": switched from " + kVersion);

  s.install(MANAGER_BINARY);
  ASSERT_EQ(request(9090, "POST", "/api/manager/reload").status, 202);
  EXPECT_NE(notify.until("RELOADING=1"), "");
  const std::string kept = notify.until("READY=1");
  EXPECT_EQ(kept.rfind("READY=1\nSTATUS=Garrowin Manager " + kNext + ": kept itself: ", 0), 0u) << kept;
  EXPECT_EQ(s.childPid(), child);
  const auto metrics = parseMetrics(request(9090, "GET", "/metrics").body);
  EXPECT_EQ(metrics.at("garrowin_manager_reloads_total{result=switched}"), 1);
  EXPECT_EQ(metrics.at("garrowin_manager_reloads_total{result=kept}"), 1);
}

// Fifty swaps leave as many descriptors and no more threads than one did,
// and the counts of the metrics where they were.
TEST(Swap, FiftySwapsLeakNoDescriptorsNorThreads) {
  Swap s;
  s.child({"wait"});
  ASSERT_TRUE(s.start({"--on-event", "true"}));
  ASSERT_TRUE(waitFor([&] { return s.childPid() > 0; }));
  const int child = s.childPid();
  const std::string ok = "garrowin_event_commands_total{result=ok}";
  ASSERT_TRUE(waitFor([&] { return parseMetrics(request(9090, "GET", "/metrics").body).at(ok) == 1; }));
  const std::string proc = "/proc/" + std::to_string(s.process.pid());
  std::size_t fds = 0, threads = 0;
  for (int i = 1; i <= 50; ++i) {
    s.install(i % 2 ? NEXT_MANAGER_BINARY : MANAGER_BINARY);
    const std::int64_t before = s.info().value("reloads", std::int64_t{0});
    ASSERT_EQ(request(9090, "POST", "/api/manager/reload").status, 202) << i;
    const json now = s.outcome(before);
    ASSERT_EQ(now["lastReload"].value("result", std::string()), "switched") << now.dump();
    if (i == 1) {
      fds = entries(proc + "/fd");
      threads = entries(proc + "/task");
    }
  }
  // A connection of the last request may still be closing: what leaks stays.
  EXPECT_TRUE(waitFor([&] { return entries(proc + "/fd") <= fds; })) << entries(proc + "/fd") << " > " << fds;
  EXPECT_TRUE(waitFor([&] { return entries(proc + "/task") <= threads + 2; }))
      << entries(proc + "/task") << " > " << threads << " + 2";
  EXPECT_EQ(s.childPid(), child);
  const auto metrics = parseMetrics(request(9090, "GET", "/metrics").body);
  EXPECT_EQ(metrics.at(ok), 1);
  EXPECT_EQ(metrics.at("garrowin_manager_reloads_total{result=switched}"), 50);
}

}  // namespace
