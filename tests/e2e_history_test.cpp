// The configuration history of the real binary kept beside the
// configuration: read back by the next run of the manager (versions,
// authors, notes, the last good one, a restore, ids that go on counting),
// and a disk that runs full, which keeps the save and says so.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "support/child_support.h"
#include "support/manager_process.h"
#include "support/prometheus_parse.h"
#include "support/small_disk.h"
#include "support/test_support.h"

using namespace testing_support;
using nlohmann::json;

namespace {

// Runs the real manager over HTTP on port 9090 and checks its configuration history twice over, in
// the API's replies and in the files under config.yaml.history. Each test lays out a folder first,
// then starts a manager on it, sends saves, starts or stops, and reads the list back, newest
// version first. What passes from one run to the next is that folder alone. Since the port is
// fixed, one manager has to be ended before another is started.
json history() { return json::parse(request(9090, "GET", "/api/config/history").body); }

int post(const std::string& target, const json& body) { return request(9090, "POST", target, body.dump()).status; }

// The raw JSON text, not parsed: a search in it finds only text that JSON leaves unescaped, so the
// expected lines hold no quotes or backslashes.
std::string logs() { return request(9090, "GET", "/api/logs").body; }

// A manager in `dir` with the scripted child beside it; its configuration
// is the child's script.
struct Manager {
  Manager(const TempDir& dir) : process(dir.path(), dir.file("no-bin")) { process.arguments({"--no-browser"}); }
  bool start() { return process.start() && process.waitForPort(); }
  // Checks with EXPECT, so an unclean exit fails the test but lets the checks after it run.
  void end() {
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait(), 0) << process.err();
  }
  ManagerProcess process;
};

TEST(HistoryOnDisk, VersionsAuthorsNotesAndTheLastGoodOneOutliveTheManager) {
  TempDir dir;
  // The link puts a program named garrowin beside the configuration, which is what /api/start
  // launches.
  ASSERT_EQ(::symlink(scriptedChild().c_str(), dir.file("garrowin").c_str()), 0);
  const std::string good = script({"pidfile " + dir.file("child.pid"), "wait"});
  // Needs no pidfile step, since this text is saved but never launched.
  const std::string later = script({"out later", "wait"});
  writeFile(dir.file("config.yaml"), good, 0600);
  json before;
  {
    Manager m(dir);
    ASSERT_TRUE(m.start()) << m.process.err();
    // The text found, run well (an operator's stop), then a save with a note.
    ASSERT_EQ(request(9090, "POST", "/api/start").status, 200);
    // The pid file shows that the child has got as far as its script, so the stop below ends a
    // server that really ran.
    ASSERT_GT(waitPidFile(dir.file("child.pid")), 0);
    ASSERT_EQ(request(9090, "POST", "/api/stop").status, 200);
    // Polled, because last_good may appear only after the reply to the stop.
    ASSERT_TRUE(waitFor([] { return history().contains("last_good"); }));
    ASSERT_EQ(post("/api/config/save", {{"content", later}, {"note", "louder for the drill"}}), 200);
    // Taken after the save, so it holds two versions: the save at index 0, the text found at index
    // 1.
    before = history();
    m.end();
  }
  struct stat st{};
  ASSERT_EQ(::stat(dir.file("config.yaml.history").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("config.yaml.history"))) {
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
  }
  // Changed while no manager ran: the next run finds it as made outside.
  const std::string outside = script({"out edited by hand", "wait"});
  writeFile(dir.file("config.yaml"), outside, 0600);

  Manager m(dir);
  ASSERT_TRUE(m.start()) << m.process.err();
  const json after = history();
  // Found, saved and changed outside make three. This must be an ASSERT, as the lines below index
  // up to 2 and a const json does not check the bounds.
  ASSERT_EQ(after["versions"].size(), 3u) << after.dump();
  // The outside change is now at index 0, which moves each older entry down by one: the old 0 is
  // compared with 1, the old 1 with 2.
  EXPECT_EQ(after["versions"][1], before["versions"][0]);
  EXPECT_EQ(after["versions"][2], before["versions"][1]);
  EXPECT_EQ(after["last_good"], before["last_good"]);
  const json& saved = after["versions"][1];
  EXPECT_EQ(saved["author"], "root");
  EXPECT_EQ(saved["note"], "louder for the drill");
  EXPECT_EQ(after["versions"][2]["source"], "found");
  EXPECT_EQ(after["versions"][2]["author"], "outside");
  const json& found = after["versions"][0];
  EXPECT_EQ(found["source"], "outside");
  EXPECT_EQ(found["author"], "outside");
  EXPECT_EQ(found["id"], saved["id"].get<int>() + 1) << "ids go on counting";

  // The last good text of the last run is restored, with a note of its own.
  const int good_id = after["last_good"];
  EXPECT_EQ(json::parse(request(9090, "GET", "/api/config/history/" + std::to_string(good_id)).body)["content"], good);
  ASSERT_EQ(post("/api/config/restore", {{"id", good_id}, {"note", "back to the one that ran"}}), 200);
  EXPECT_EQ(readFile(dir.file("config.yaml")), good);
  const json restored = history()["versions"][0];
  EXPECT_EQ(restored["source"], "restored");
  EXPECT_EQ(restored["author"], "root");
  EXPECT_EQ(restored["note"], "back to the one that ran");
  // A restore adds a version instead of going back to the old one: after ids 1, 2 and 3 it gets 4,
  // though its text is that of 1.
  EXPECT_EQ(restored["id"], found["id"].get<int>() + 1);
  // A launch that the manager's own end stops has run well: the next run knows it.
  ::unlink(dir.file("child.pid").c_str());
  ASSERT_EQ(request(9090, "POST", "/api/start").status, 200);
  // The old pid file was removed before the start, so a pid read here can only come from this
  // launch.
  ASSERT_GT(waitPidFile(dir.file("child.pid")), 0);
  m.end();
  Manager third(dir);
  ASSERT_TRUE(third.start()) << third.process.err();
  // The id is that of the restored version, not the first one, although both have the same text.
  EXPECT_EQ(history()["last_good"], restored["id"]);
  third.end();
}

TEST(HistoryOnDisk, TheBoundsDropTheOldestButNeverTheLastGoodOne) {
  TempDir dir;
  ASSERT_EQ(::symlink(scriptedChild().c_str(), dir.file("garrowin").c_str()), 0);
  writeFile(dir.file("config.yaml"), script({"pidfile " + dir.file("child.pid"), "wait"}), 0600);
  Manager m(dir);
  m.process.arguments({"--no-browser", "--history-max-versions", "3"});
  ASSERT_TRUE(m.start()) << m.process.err();
  ASSERT_EQ(request(9090, "POST", "/api/start").status, 200);
  ASSERT_GT(waitPidFile(dir.file("child.pid")), 0);
  ASSERT_EQ(request(9090, "POST", "/api/stop").status, 200);
  // Until a run has gone well the key is absent; the default 0 then keeps the poll going.
  ASSERT_TRUE(waitFor([] { return history().value("last_good", 0) == 1; })) << history().dump();
  // The text found has id 1, so these five saves get ids 2 to 6.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(post("/api/config/save", {{"content", "n: " + std::to_string(i) + "\n"}}), 200);
  std::vector<int> ids;
  // Kept in a variable because looping over history()["versions"] directly would walk a reference
  // into a temporary already destroyed.
  const json held = history();
  for (const auto& v : held["versions"]) ids.push_back(v["id"]);
  // With a bound of 3, the last good version 1 takes one place, leaving two for the newest, 6 and
  // 5; so 4 goes although it is newer than 1.
  EXPECT_EQ(ids, (std::vector<int>{6, 5, 1}));
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("config.yaml.history")))
    files.push_back(entry.path().filename().string());
  // A directory is listed in no set order.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"1.version", "5.version", "6.version", "state"}));
  m.end();
}

TEST(HistoryOnDisk, AFullDiskKeepsTheSaveAndSaysSoAndTheVersionIsWrittenOnceThereIsRoom) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("disk"));
  SmallDisk disk(dir.file("disk"));
  if (!disk.ready()) GTEST_SKIP() << disk.why();
  std::filesystem::create_directories(dir.file("disk/history"));
  // Only the history lies on the small disk. config.yaml stays outside it, so the save itself can
  // succeed while the version's file cannot be written.
  std::filesystem::create_directory_symlink(dir.file("disk/history"), dir.file("config.yaml.history"));
  writeFile(dir.file("config.yaml"), "a: 1\n", 0600);
  Manager m(dir);
  ASSERT_TRUE(m.start()) << m.process.err();
  // Filled only once the manager is up, so that the failure falls on the save below.
  disk.fill(dir.file("disk/filler"));
  // 65536 characters, too many for a little space left over on the full disk.
  const std::string big(64 * 1024, 'x');
  ASSERT_EQ(post("/api/config/save", {{"content", "b: " + big + "\n"}, {"note", "while full"}}), 200);
  EXPECT_EQ(readFile(dir.file("config.yaml")), "b: " + big + "\n");
  const json newest = history()["versions"][0];
  EXPECT_EQ(newest["note"], "while full") << "held in memory all the same";
  const std::string id = std::to_string(newest["id"].get<int>());
  // Stops at the bracket, before the path and the reason, so the same text serves for the count at
  // the end.
  const std::string told = "Configuration history: version " + id + " could not be kept on disk (";
  EXPECT_NE(logs().find(told), std::string::npos) << logs();
  EXPECT_NE(logs().find(dir.file("config.yaml.history/" + id + ".version") + ": No space left on device); it is held in memory only"),
            std::string::npos) << logs();
  const ParsedMetrics metrics = parseMetrics(request(9090, "GET", "/metrics").body);
  ASSERT_TRUE(metrics.ok) << metrics.error;
  EXPECT_GE(metrics.at("garrowin_config_history_write_failures_total"), 1);
  EXPECT_FALSE(fileExists(dir.file("disk/history/" + id + ".version")));

  std::filesystem::remove(dir.file("disk/filler"));
  ASSERT_EQ(post("/api/config/save", {{"content", "c: 1\n"}}), 200);
  EXPECT_TRUE(fileExists(dir.file("disk/history/" + id + ".version"))) << "written with the next change";
  std::size_t tellings = 0;
  // Each step fetches the log again; the position stays valid because new lines come after the old
  // ones. One match means that the later write did not repeat the message.
  for (std::size_t p = logs().find(told); p != std::string::npos; p = logs().find(told, p + 1)) ++tellings;
  EXPECT_EQ(tellings, 1u);
  m.end();
}

TEST(HistoryOnDisk, ADamagedOrForeignFileIsSkippedWithALineAndLeftInPlace) {
  TempDir dir;
  writeFile(dir.file("config.yaml"), "a: 1\n", 0600);
  {
    Manager m(dir);
    ASSERT_TRUE(m.start()) << m.process.err();
    ASSERT_EQ(post("/api/config/save", {{"content", "a: 2\n"}}), 200);
    ASSERT_EQ(post("/api/config/save", {{"content", "a: 3\n"}}), 200);
    m.end();
  }
  const std::string historyDir = dir.file("config.yaml.history");
  std::string two = readFile(historyDir + "/2.version");
  // "a: 2" becomes "b: 2", so the length stays the same and only a check of the content can tell.
  two[two.find("a: 2")] = 'b';  // one byte changed
  writeFile(historyDir + "/2.version", two, 0600);
  writeFile(historyDir + "/notes.txt", "mine\n", 0600);
  Manager m(dir);
  ASSERT_TRUE(m.start()) << m.process.err();
  std::vector<int> ids;
  const json held = history();
  for (const auto& v : held["versions"]) ids.push_back(v["id"]);
  EXPECT_EQ(ids, (std::vector<int>{3, 1}));
  const std::string all = logs();
  EXPECT_NE(all.find("Configuration history: skipped " + historyDir + "/2.version: its check does not match its bytes"),
            std::string::npos) << all;
  EXPECT_NE(all.find("Configuration history: skipped " + historyDir + "/notes.txt: not a file of the history"),
            std::string::npos) << all;
  // Compared with the damaged text: the manager neither repaired nor removed the file.
  EXPECT_EQ(readFile(historyDir + "/2.version"), two);
  EXPECT_TRUE(fileExists(historyDir + "/notes.txt"));
  ASSERT_EQ(post("/api/config/save", {{"content", "a: 4\n"}}), 200);
  EXPECT_EQ(history()["versions"][0]["id"], 4) << "the skipped file's id is not taken again";
  m.end();
}

}  // namespace
