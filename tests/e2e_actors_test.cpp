// Who did what, on the real binary run as root: each start, stop, save and
// switch of keep running is told with the account that asked (root, or a
// member of an allowed group) or "service" for what the manager did by
// itself (--start-server, a keep-running restart, its own end), in the event
// command's GARROWIN_ACTOR, the event stream's "actor", the log file's action
// lines and the history's author, while the page's log keeps its own lines.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "support/account_support.h"
#include "support/child_support.h"
#include "support/manager_process.h"
#include "support/stream_client.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

// The status of one request made as uid (in the group nogroup).
int postAs(unsigned uid, const std::string& target, const std::string& body = "") {
  return std::stoi(asAccount(uid, kNobody, [&] { return std::to_string(request(9090, "POST", target, body).status); }));
}

TEST(Actors, EachActionNamesTheAccountThatAskedOrTheService) {
  if (!runningAsRoot()) GTEST_SKIP() << "acting as another account needs root";
  ThrowawayAccount account;
  if (!account.made) GTEST_SKIP() << "groupadd/useradd did not work here";
  ASSERT_TRUE(runCommand("gpasswd -a " + account.user + " " + account.group));
  TempDir dir;
  ASSERT_EQ(::symlink(scriptedChild().c_str(), dir.file("garrowin").c_str()), 0);
  writeFile(dir.file("config.yaml"), script({"pidfile " + dir.file("child.pid"), "wait"}), 0600);
  const std::string events = dir.file("events.txt"), log = dir.file("manager.log");
  ManagerProcess manager(dir.path(), "/usr/bin:/bin");
  manager.arguments({"--no-browser", "--start-server", "--keep-running", "--allow-group", account.group,
                     "--log-file", log, "--on-event",
                     "printf '%s %s\\n' \"$GARROWIN_EVENT\" \"$GARROWIN_ACTOR\" >> " + events});
  ASSERT_TRUE(manager.start());
  ASSERT_TRUE(manager.waitForPort()) << manager.err();
  auto told = [&](std::size_t n) { return waitFor([&] { return linesOf(readFile(events)).size() >= n; }); };

  ASSERT_TRUE(told(1)) << readFile(events);
  const int first = waitPidFile(dir.file("child.pid"));
  ASSERT_GT(first, 0);
  ::unlink(dir.file("child.pid").c_str());
  ASSERT_EQ(::kill(first, SIGKILL), 0);  // keep running starts it again
  ASSERT_TRUE(told(4)) << readFile(events);
  ASSERT_GT(waitPidFile(dir.file("child.pid")), 0);

  StreamClient stream(9090, "/api/events");
  stream.readUntil("event: supervision");
  ASSERT_EQ(postAs(account.uid, "/api/stop"), 200);
  ASSERT_TRUE(told(5)) << readFile(events);
  // The event stream tells the same stop with the same account.
  const std::string& streamed = stream.readUntil("\"kind\":\"stopped\"");
  const std::size_t at = streamed.find("\"kind\":\"stopped\"");
  ASSERT_NE(at, std::string::npos) << streamed;
  EXPECT_NE(streamed.find("\"actor\":\"" + account.user + "\"}", at), std::string::npos) << streamed.substr(at);
  ASSERT_EQ(postAs(account.uid, "/api/supervision", R"({"keep_running":false})"), 200);
  ASSERT_EQ(postAs(account.uid, "/api/config/save", R"({"content":"out hi\nwait\n","note":"say hi"})"), 200);
  ASSERT_EQ(request(9090, "POST", "/api/start").status, 200);
  ASSERT_TRUE(told(6)) << readFile(events);
  const auto history = nlohmann::json::parse(request(9090, "GET", "/api/config/history").body);
  EXPECT_EQ(history["versions"][0]["author"], account.user);
  EXPECT_EQ(history["versions"][0]["note"], "say hi");
  const std::string page = request(9090, "GET", "/api/logs").body;
  manager.signal(SIGTERM);
  EXPECT_EQ(manager.wait(), 0);

  EXPECT_EQ(linesOf(readFile(events)), (std::vector<std::string>{
                                           "started service", "crashed service", "restarting service",
                                           "started service", "stopped " + account.user, "started root",
                                           "stopped service"}));
  std::vector<std::string> actions;
  for (const std::string& line : linesOf(readFile(log)))
    if (const auto at = line.find(" Action by "); at != std::string::npos) actions.push_back(line.substr(at + 1));
  EXPECT_EQ(actions, (std::vector<std::string>{
                         "Action by service: start", "Action by service: start (keep running)",
                         "Action by " + account.user + ": stop", "Action by " + account.user + ": keep running off",
                         "Action by " + account.user + ": configuration saved", "Action by root: start",
                         "Action by service: stop (the manager ends)"}));
  EXPECT_EQ(page.find("Action by"), std::string::npos) << "the page's log keeps its own lines";
}

}  // namespace
