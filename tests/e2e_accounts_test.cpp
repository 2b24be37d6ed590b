// The real binary serves only its own account (and root): other local
// accounts get the metrics and nothing else, every other request refused
// before its body is read, and a flood of their connections does not keep
// the operator out.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "support/account_support.h"
#include "support/child_support.h"
#include "support/manager_process.h"
#include "support/prometheus_parse.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

const char* kRefusal = "this manager serves only the account that runs it\n";

// What another account gets for one request: the status (0 when the
// connection closed without a reply) and the body.
std::string tryAs(unsigned uid, const std::string& method, const std::string& target, const std::string& body = "") {
  return asAccount(uid, uid, [&] {
    const HttpReply r = request(9090, method, target, body);
    return std::to_string(r.status) + " " + r.body;
  });
}

// The manager copied into a directory that `owner` may use, with a
// scripted child beside it as "garrowin".
struct Manager {
  explicit Manager(unsigned owner = 0) : process(dir.path(), dir.file("no-bin")) {
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(::symlink(scriptedChild().c_str(), dir.file("garrowin").c_str()), 0);
    writeFile(dir.file("config.yaml"), script({"pidfile " + dir.file("child.pid"), "wait"}), 0600);
    if (owner != 0) {
      EXPECT_EQ(::chown(dir.path().c_str(), owner, owner), 0);
      EXPECT_EQ(::chown(dir.file("config.yaml").c_str(), owner, owner), 0);
      const std::string id = std::to_string(owner);
      process.runThrough({"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
    }
  }
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    const std::string body = request(9090, "GET", "/api/logs").body;
    for (std::size_t at = body.find("\"["); at != std::string::npos; at = body.find("\"[", at + 1))
      lines.push_back(body.substr(at + 1, body.find('"', at + 1) - at - 1));
    return lines;
  }
  std::size_t refusalLines() {
    std::size_t n = 0;
    for (const auto& l : logLines()) n += l.find("Refused a connection from another account") != std::string::npos;
    return n;
  }
  TempDir dir;
  ManagerProcess process;
};

TEST(Accounts, AnotherAccountGetsOnlyTheMetricsAndChangesNothing) {
  if (!runningAsRoot()) GTEST_SKIP() << "acting as another account needs root";
  Manager m;
  ASSERT_TRUE(m.process.start());
  ASSERT_TRUE(m.process.waitForPort()) << m.process.err();
  ASSERT_EQ(request(9090, "POST", "/api/start").status, 200);
  const int pid = waitPidFile(m.dir.file("child.pid"));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitFor([&] { return request(9090, "GET", "/api/status").body.find("\"running\"") != std::string::npos; }));
  const std::string config = readFile(m.dir.file("config.yaml"));

  // A few connections of other accounts are served at once, for the
  // metrics; the next one is refused before a byte of it is read, so it
  // gets its answer and the close at once, not after the 30 s allowed for a head.
  AsAccount scrapers(kNobody, kNobody, [] {
    std::string got;
    for (int i = 0; i < 4; ++i) {
      const int fd = connectTo(9090);  // held open until released
      sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9090\r\n\r\n");
      got += std::to_string(readReply(fd).status) + " ";
    }
    return got;
  });
  EXPECT_EQ(scrapers.result(), "200 200 200 200 ");
  const std::string silent = asAccount(kNobody, kNobody, [] {
    const int fd = connectTo(9090);
    bool closed = false;
    const std::string got = readUntilClosed(fd, &closed, std::chrono::seconds(10));
    return (closed ? "closed " : "open ") + got.substr(0, 22);
  });
  EXPECT_EQ(silent, "closed HTTP/1.1 403 Forbidden");
  scrapers.release();

  struct Case { const char* method; const char* target; const char* body; };
  const Case cases[] = {
      {"GET", "/api/status", ""},      {"GET", "/api/logs", ""},
      {"GET", "/api/logs/stream", ""}, {"GET", "/api/config", ""},
      {"POST", "/api/config/save", "{\"content\":\"taken: over\\n\"}"},
      {"POST", "/api/config/check", "{\"content\":\"a: 1\\n\"}"},
      {"POST", "/api/stop", ""},       {"POST", "/api/restart", ""},
      {"POST", "/api/start", ""},      {"GET", "/api/supervision", ""},
      {"POST", "/api/supervision", "{\"keep_running\":true}"},
      {"GET", "/", ""},                {"GET", "/anything", ""},
  };
  for (const Case& c : cases) {
    const std::string got = tryAs(kNobody, c.method, c.target, c.body);
    EXPECT_TRUE(got == std::string("403 ") + kRefusal || got == "0 ") << c.method << " " << c.target << ": " << got;
  }
  // The metrics are the other account's, read as a scraper reads them; the
  // Host check still holds for it. (Retried while the refused connections
  // above may still be closing and count against the few allowed.)
  std::string scraped;
  EXPECT_TRUE(waitFor([&] { return (scraped = tryAs(kNobody, "GET", "/metrics")).substr(0, 4) == "200 "; })) << scraped;
  const ParsedMetrics metrics = parseMetrics(scraped.substr(4));
  EXPECT_TRUE(metrics.ok) << metrics.error;
  EXPECT_EQ(metrics.at("garrowin_child_up"), 1);
  const std::string rebound = asAccount(kNobody, kNobody, [] {
    return std::to_string(
        sendRaw(9090, "GET /metrics HTTP/1.1\r\nHost: attacker.example:9090\r\nConnection: close\r\n\r\n").status);
  });
  EXPECT_EQ(rebound, "403");

  EXPECT_EQ(readFile(m.dir.file("config.yaml")), config);
  EXPECT_FALSE(processGone(pid)) << "the server was stopped";
  const std::string status = request(9090, "GET", "/api/status").body;
  EXPECT_NE(status.find("\"pid\":" + std::to_string(pid)), std::string::npos) << status;
  EXPECT_EQ(request(9090, "GET", "/api/supervision").body.find("\"keep_running\":true"), std::string::npos);
  std::size_t starts = 0;
  for (const auto& l : m.logLines()) starts += l.find("Starting Garrowin server...") != std::string::npos;
  EXPECT_EQ(starts, 1u);
  EXPECT_EQ(m.refusalLines(), 1u) << "at most one line a minute";
  bool found = false;
  for (const auto& l : m.logLines()) found = found || l.ends_with("Refused a connection from another account (uid 65534)");
  EXPECT_TRUE(found) << request(9090, "GET", "/api/logs").body;

  ASSERT_EQ(request(9090, "POST", "/api/stop").status, 200);
  EXPECT_TRUE(waitFor([&] { return processGone(pid); }));
  m.process.signal(SIGTERM);
  EXPECT_EQ(m.process.wait(), 0);
}

TEST(Accounts, AManagerRunAsNobodyServesNobodyAndRootButNoThirdAccount) {
  if (!runningAsRoot()) GTEST_SKIP() << "acting as another account needs root";
  Manager m(kNobody);
  ASSERT_TRUE(m.process.start());
  ASSERT_TRUE(m.process.waitForPort()) << m.process.err();
  const std::string own = tryAs(kNobody, "GET", "/api/config");
  EXPECT_EQ(own.substr(0, 4), "200 ") << own;
  EXPECT_NE(own.find("pidfile"), std::string::npos) << own;
  const HttpReply root = request(9090, "GET", "/api/status");
  EXPECT_EQ(root.status, 200);
  const std::string third = tryAs(kThirdUid, "GET", "/api/config");
  EXPECT_TRUE(third == std::string("403 ") + kRefusal || third == "0 ") << third;
  const std::string saved = tryAs(kNobody, "POST", "/api/config/save", "{\"content\":\"mine: 1\\n\"}");
  EXPECT_EQ(saved.substr(0, 4), "200 ") << saved;
  EXPECT_EQ(readFile(m.dir.file("config.yaml")), "mine: 1\n");
  m.process.signal(SIGTERM);
  EXPECT_EQ(m.process.wait(), 0);
}

TEST(Accounts, HeldConnectionsOfAnotherAccountDoNotDelayTheOperator) {
  if (!runningAsRoot()) GTEST_SKIP() << "acting as another account needs root";
  Manager m;
  // Room for 32 connections: the refused ones must take none of them.
  m.process.runThrough({"/usr/bin/prlimit", "--nofile=128:128", "--"});
  ASSERT_TRUE(m.process.start());
  ASSERT_TRUE(m.process.waitForPort()) << m.process.err();
  AsAccount flood(kNobody, kNobody, [] {
    int opened = 0;
    for (int i = 0; i < 400; ++i) opened += connectTo(9090) >= 0;  // held until released
    return std::to_string(opened);
  });
  ASSERT_EQ(flood.result(), "400");
  // The operator's own idle connections fill every slot but one, and still
  // a new request is answered.
  std::vector<int> own;
  for (int i = 0; i < 31; ++i) own.push_back(connectTo(9090));
  const HttpReply r = request(9090, "GET", "/api/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"status\":\"stopped\""), std::string::npos);
  for (int fd : own) ::close(fd);
  flood.release();
  EXPECT_EQ(m.refusalLines(), 1u);
  m.process.signal(SIGTERM);
  EXPECT_EQ(m.process.wait(), 0);
}

}  // namespace
