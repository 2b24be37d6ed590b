// The configuration history: its bounds, changes made outside the manager,
// the last-known-good rule and the failure after a change, with a manual
// clock; then the same through the supervisor with real children, and the
// history and restore endpoints over a real socket.
#include <gtest/gtest.h>

#include <filesystem>

#include "manager/config_history.h"
#include "manager/config_history_store.h"
#include "manager/tasks.h"
#include "support/recording_sink.h"
#include "support/live_server.h"
#include "support/manual_clock.h"
#include "support/supervisor_support.h"

using namespace testing_support;
using garrowin::ConfigHistory;
using Source = ConfigHistory::Source;

namespace {

struct ManualHistory {
  ManualClock clock{1800000000};
  ConfigHistory history{clock};
  std::uint64_t launches = 0;
  garrowin::Launch next() {
    garrowin::Launch l;
    l.number = ++launches;
    return l;
  }
  std::vector<std::uint64_t> ids() {
    std::vector<std::uint64_t> out;
    for (const auto& v : history.summary().versions) out.push_back(v.id);
    return out;
  }
  // A launch with `text` that ends after `ran`.
  bool run(const std::string& text, std::chrono::seconds ran, bool failed, bool byOperator = false) {
    const auto launch = next();
    history.launched(launch, {false, text});
    clock.advance(ran);
    return history.launchEnded(launch, failed, byOperator);
  }
};

TEST(ConfigHistory, RecordsTheFirstReadSavesAndChangesMadeOutside) {
  ManualHistory h;
  h.history.observe({true, ""});  // no file yet
  h.history.observe({true, ""});
  h.history.written("a: 1\n", Source::Saved);
  h.history.observe({false, "a: 1\n"});  // the manager's own save: nothing new
  h.history.observe({false, "a: 2\n"});  // an editor changed it
  h.history.launched(h.next(), {false, "a: 3\n"});  // changed again before a launch
  const auto s = h.history.summary();
  ASSERT_EQ(s.versions.size(), 4u);
  struct Want { std::uint64_t id; Source source; bool missing; std::size_t bytes; };
  const Want want[] = {{4, Source::Outside, false, 5}, {3, Source::Outside, false, 5},
                       {2, Source::Saved, false, 5}, {1, Source::Found, true, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.versions[i].id, want[i].id);
    EXPECT_EQ(s.versions[i].source, want[i].source) << i;
    EXPECT_EQ(s.versions[i].missing, want[i].missing) << i;
    EXPECT_EQ(s.versions[i].bytes, want[i].bytes) << i;
    EXPECT_TRUE(s.versions[i].content.empty()) << "the summary carries no text";
  }
  EXPECT_EQ(s.versions[0].etag, garrowin::configEntityTag("a: 3\n"));
  EXPECT_EQ(s.versions[3].etag, "");
  EXPECT_EQ(h.history.version(2)->content, "a: 1\n");
  EXPECT_FALSE(h.history.version(9));
}

TEST(ConfigHistory, KeepsTwentyVersionsAndOneMebibyteButNeverDropsTheLastGood) {
  ManualHistory h;
  h.run("good\n", std::chrono::seconds(60), false);  // version 1 ran a minute: good
  ASSERT_EQ(h.history.summary().lastGood, 1u);
  for (int i = 0; i < 30; ++i) {
    std::string text = "v";  // in steps: GCC 12 at -O3 misreads `"v" + std::string&&` (-Wrestrict)
    text += std::to_string(i);
    text += '\n';
    h.history.written(text, Source::Saved);
  }
  auto ids = h.ids();
  ASSERT_EQ(ids.size(), ConfigHistory::kMaxVersions);
  EXPECT_EQ(ids.front(), 31u);
  EXPECT_EQ(ids.back(), 1u) << "the last good one stays";
  EXPECT_EQ(ids[ids.size() - 2], 13u) << "the oldest others went";

  // Bytes: three texts of 400 KiB cannot all stay.
  const std::string big(400 * 1024, 'x');
  for (int i = 0; i < 3; ++i) h.history.written(big + std::to_string(i), Source::Saved);
  std::size_t bytes = 0;
  for (const auto& v : h.history.summary().versions) bytes += v.bytes;
  EXPECT_LE(bytes, ConfigHistory::kMaxBytes);
  ids = h.ids();
  EXPECT_EQ(ids.front(), 34u);
  EXPECT_EQ(ids.back(), 1u);
  // A text larger than the budget is not held, and pushes out nothing.
  h.history.written(std::string(ConfigHistory::kMaxBytes + 1, 'y'), Source::Saved);
  EXPECT_EQ(h.ids(), ids);
}

// The history kept in a store: a second history on the same directory (the
// next run) holds the same versions and the last good one and goes on
// counting; a store that can no longer be written keeps the version in
// memory, says so once and counts it, and writes it once it can.
TEST(ConfigHistory, KeptInAStoreItIsReadBackAndAFailedWriteKeepsTheVersion) {
  TempDir dir;
  const std::string where = dir.file("config.yaml.history");
  RecordingSink log;
  garrowin::TaskGroup tasks;
  garrowin::ConfigHistoryStore store(where);
  {
    ManualHistory h;
    h.history.keepOnDisk(store, {}, log, tasks);
    h.history.written("a: 1\n", Source::Saved, "alice", "first");
    h.run("a: 1\n", std::chrono::seconds(60), false);
    h.history.written("a: 2\n", Source::Saved, "bob", "");
    tasks.waitIdle();
    h.history.persist();
  }
  ManualHistory next;
  next.history.keepOnDisk(store, {}, log, tasks);
  const auto s = next.history.summary();
  ASSERT_EQ(s.versions.size(), 2u);
  EXPECT_EQ(s.versions[0].id, 2u);
  EXPECT_EQ(s.versions[0].author, "bob");
  EXPECT_EQ(s.versions[1].author, "alice");
  EXPECT_EQ(s.versions[1].note, "first");
  EXPECT_EQ(s.lastGood, 1u);
  EXPECT_EQ(next.history.version(1)->content, "a: 1\n");
  EXPECT_TRUE(log.lines().empty());

  std::filesystem::rename(where, dir.file("away"));
  next.history.written("a: 3\n", Source::Saved, "carol", "");
  next.history.written("a: 4\n", Source::Saved, "carol", "");
  EXPECT_EQ(next.history.summary().versions.front().id, 4u) << "held all the same";
  EXPECT_GE(next.history.writeFailures(), 2u);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Configuration history: version 3 could not be kept on disk (")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Configuration history: version 4 could not be kept on disk (")) << lines[1];
  std::filesystem::rename(dir.file("away"), where);
  next.history.persist();
  EXPECT_TRUE(fileExists(where + "/3.version"));
  EXPECT_TRUE(fileExists(where + "/4.version"));
  EXPECT_EQ(log.lines().size(), 2u);
  tasks.waitIdle();
}

TEST(ConfigHistory, ALaunchIsGoodAfterAMinuteOrAnOperatorsStop) {
  ManualHistory h;
  EXPECT_FALSE(h.run("a\n", std::chrono::seconds(59), true));  // failed, no good one yet: no notice
  EXPECT_FALSE(h.history.summary().lastGood);
  h.run("a\n", std::chrono::seconds(1), false, /*byOperator=*/true);
  EXPECT_EQ(h.history.summary().lastGood, 1u);

  // Still running: good once a minute has passed, without waiting for its end.
  h.history.written("b\n", Source::Saved);
  const auto launch = h.next();
  h.history.launched(launch, {false, "b\n"});
  h.clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(h.history.summary().lastGood, 1u);
  h.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(h.history.summary().lastGood, 2u);
  EXPECT_FALSE(h.history.launchEnded(launch, true, false)) << "a failure after a good minute is not the text's";
}

TEST(ConfigHistory, AFailureSoonAfterAChangeIsReportedOnceUntilALaunchRunsWell) {
  ManualHistory h;
  h.run("good\n", std::chrono::seconds(1), false, true);  // version 1 good
  // The same text failing is not a change.
  EXPECT_FALSE(h.run("good\n", std::chrono::seconds(1), true));
  EXPECT_FALSE(h.history.summary().failure);

  h.history.written("bad\n", Source::Saved);  // version 2
  EXPECT_FALSE(h.run("bad\n", std::chrono::seconds(10), true)) << "after 10 s it is not a start-up failure";
  EXPECT_TRUE(h.run("bad\n", std::chrono::seconds(9), true));
  EXPECT_FALSE(h.run("bad\n", std::chrono::seconds(1), true)) << "reported once";
  auto failure = h.history.summary().failure;
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->id, 2u);
  EXPECT_EQ(failure->lastGood, 1u);
  EXPECT_FALSE(h.run("bad\n", std::chrono::seconds(1), false)) << "a clean exit is no failure";
  EXPECT_TRUE(h.history.summary().failure) << "and does not clear the notice";

  // A restore clears the notice; a new bad text is reported again.
  h.history.written("good\n", Source::Restored);
  EXPECT_FALSE(h.history.summary().failure);
  h.history.written("worse\n", Source::Saved);
  EXPECT_TRUE(h.run("worse\n", std::chrono::seconds(0), true));
  // A good run of any text clears it.
  h.run("worse\n", std::chrono::seconds(60), false);
  EXPECT_FALSE(h.history.summary().failure);
  EXPECT_EQ(h.history.summary().lastGood, 4u);
}

// The supervisor with real children: the text each launch read, an operator's
// stop making it good, and the failure line after a change.
class ConfigLaunches : public Supervised {};

TEST_F(ConfigLaunches, AChangedConfigurationThatFailsAtOnceIsLoggedOnceWithTheNotice) {
  installChild({"pidfile @/child.pid", "wait"});
  supervisor->start();
  ASSERT_TRUE(waitStatus(garrowin::ServiceStatus::Running));
  supervisor->stop();  // an operator's stop: this text ran well
  ASSERT_TRUE(waitLogged("Server stopped gracefully") || waitLogged("Server force killed"));
  ASSERT_TRUE(waitFor([&] { return parts.configHistory.summary().lastGood.has_value(); }));
  const auto good = *parts.configHistory.summary().lastGood;

  // The same text, killed from outside: a failure, but not the text's. The
  // first child has ended (the stop waited for it); its pid file, if it got
  // to write one, must not be taken for the second's.
  ::unlink(dir.file("child.pid").c_str());
  supervisor->start();
  const int pid = waitPidFile(dir.file("child.pid"));
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(waitLogged("Server exited with error: terminated by signal 9 (Killed)"));
  EXPECT_FALSE(logged("Server failed with a configuration changed since it last ran well"));

  // A changed text (written by an editor) that fails at once.
  writeFile(gui->configPath, script({"exit 3"}));
  supervisor->start();
  ASSERT_TRUE(waitLogged("Server exited with error: exit status 3"));
  parts.tasks.waitIdle();
  supervisor->start();
  parts.tasks.waitIdle();
  std::size_t reports = 0;
  for (const auto& m : messages()) reports += m == "Server failed with a configuration changed since it last ran well";
  EXPECT_EQ(reports, 1u);
  const auto s = parts.configHistory.summary();
  ASSERT_TRUE(s.failure);
  EXPECT_EQ(s.failure->lastGood, good);
  EXPECT_EQ(s.versions.front().source, Source::Outside);
  EXPECT_EQ(parts.configHistory.version(s.failure->id)->content, "exit 3\n");
}

class HistoryApi : public ::testing::Test {
 protected:
  LiveServer live;
  std::string config() { return readFile(live.gui->configPath); }
};

TEST_F(HistoryApi, ListsVersionsAndServesEachOnesText) {
  live.get("/api/config");  // no file: the first read records its absence
  ASSERT_EQ(live.post("/api/config/save", R"({"content":"a: 1\n"})").status, 200);
  writeFile(live.gui->configPath, "a: <2>\n");
  live.get("/api/config");
  const auto list = live.get("/api/config/history");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header("content-type"), "application/json");
  const std::string tag = garrowin::configEntityTag("a: <2>\n");
  std::string escapedTag = "\\\"" + tag.substr(1, tag.size() - 2) + "\\\"";
  EXPECT_NE(list.body.find(R"({"versions":[{"id":3,"at":")"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find(R"(","bytes":7,"etag":")" + escapedTag + R"(","source":"outside","author":"outside","note":""},{"id":2,)"),
            std::string::npos) << list.body;
  EXPECT_NE(list.body.find(R"("bytes":0,"etag":"","source":"found","author":"outside","note":"","missing":true}]})"), std::string::npos)
      << list.body;
  EXPECT_EQ(list.body.find("last_good"), std::string::npos);

  struct Case { std::string target; int status; std::string body; };
  const Case cases[] = {
      {"/api/config/history/3", 200, "{\"id\":3,\"content\":\"a: \\u003c2\\u003e\\n\"}\n"},
      {"/api/config/history/1", 200, "{\"id\":1,\"content\":\"\",\"missing\":true}\n"},
      {"/api/config/history/4", 404, "no version 4 is held\n"},
      {"/api/config/history/0", 404, "not a version id: 0\n"},
      {"/api/config/history/x1", 404, "not a version id: x1\n"},
      {"/api/config/history/99999999999999999999999", 404, "not a version id: 99999999999999999999999\n"},
  };
  for (const Case& c : cases) {
    const auto r = live.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  EXPECT_EQ(live.post("/api/config/history").status, 405);
}

TEST_F(HistoryApi, RestoreWritesThroughTheSavePathWithIfMatch) {
  ASSERT_EQ(live.post("/api/config/save", R"({"content":"first\n"})").status, 200);   // 1
  ASSERT_EQ(live.post("/api/config/save", R"({"content":"second\n"})").status, 200);  // 2
  const auto r = live.post("/api/config/restore", R"({"id":1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"message\":\"Configuration restored\"}\n");
  EXPECT_EQ(r.header("etag"), garrowin::configEntityTag("first\n"));
  EXPECT_EQ(config(), "first\n");
  EXPECT_NE(live.get("/api/config/history").body.find(R"({"versions":[{"id":3,)"), std::string::npos);
  EXPECT_NE(live.get("/api/config/history").body.find(R"("source":"restored","author":"unknown","note":""},{"id":2,)"), std::string::npos);
  const auto lines = testing_support::logLines(*live.gui);
  EXPECT_TRUE(lines.back().ends_with("] Configuration restored (version 1)")) << lines.back();

  // A stale tag is refused and changes nothing; the current one is honoured.
  const auto stale = request(live.port, "POST", "/api/config/restore", R"({"id":2})",
                             {{"If-Match", garrowin::configEntityTag("second\n")}});
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(stale.body, "the configuration changed since it was loaded\n");
  EXPECT_EQ(config(), "first\n");
  const auto fresh = request(live.port, "POST", "/api/config/restore", R"({"id":2})",
                             {{"If-Match", garrowin::configEntityTag("first\n")}});
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(config(), "second\n");

  struct Case { std::string body; int status; };
  const Case refused[] = {
      {R"({"id":99})", 404}, {R"({"id":0})", 400}, {R"({"id":-1})", 400}, {R"({"id":"1"})", 400},
      {R"({"id":1.5})", 400}, {R"([1])", 400}, {"not json", 400}, {"", 400},
  };
  for (const Case& c : refused) EXPECT_EQ(live.post("/api/config/restore", c.body).status, c.status) << c.body;
  EXPECT_EQ(config(), "second\n");
  EXPECT_EQ(live.get("/api/config/restore").status, 405);
}

}  // namespace
