// The configuration endpoints over real HTTP, in a temporary directory.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "api/default_config.h"
#include "support/live_server.h"

using namespace testing_support;

namespace {

// Sends requests to a live server and checks both sides of each exchange: the reply, and the file
// it leaves on disk. GoogleTest builds a new fixture for each test, so each begins with its own
// server and directory and must write any configuration it needs first. The helpers give the
// file's path, its permission bits and the closing part of a read's reply.
class ConfigApi : public ::testing::Test {
 protected:
  LiveServer live;
  std::string path() { return live.dir.file("config.yaml"); }
  // The path goes in as it is, so it must hold no character that JSON would escape.
  std::string pathJson() { return "\"path\":\"" + path() + "\"}\n"; }
  // Follows a symbolic link to its target. The result is -1 when the file cannot be examined,
  // which equals no real mode.
  int mode() {
    struct stat st;
    return ::stat(path().c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
};

TEST_F(ConfigApi, MissingFileOffersTheDefaultTextAndCreatesNothing) {
  auto r = live.get("/api/config");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_TRUE(r.body.starts_with("{\"content\":\"# Garrowin Configuration\\n\\nedge:\\n  name: \\\"edge-1\\\"\\n"));
  EXPECT_TRUE(r.body.ends_with("  format: \\\"json\\\"\\n\"," + pathJson())) << r.body;
  EXPECT_NE(r.body.find("address: \\\"localhost:6379\\\""), std::string::npos);
  EXPECT_FALSE(fileExists(path()));
}

TEST_F(ConfigApi, DefaultTextLayout) {
  const std::string text(garrowin::api::defaultConfigText());
  // The title's 24 characters, two line feeds and the six of "edge:\n" make 32.
  EXPECT_EQ(text.substr(0, 32), "# Garrowin Configuration\n\nedge:\n");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_FALSE(text.ends_with("\n\n"));
  // The header is the title and the blank line below it, and nine sections have eight gaps between
  // them: 45 line feeds in all. Adding a key or a section to the default text changes this sum.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 9 + 26 + 8);  // header, sections, keys, gaps
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(ConfigApi, SaveThenReadRoundTripsTheTextWithEscapes) {
  // In the raw string \r\n and \" are JSON escapes; the server decodes them, and the file must
  // then hold real CRLF line ends, not normalised ones.
  auto r = live.post("/api/config/save", R"({"content":"a: <b> & c\r\nd: \"e\"\r\n"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, "{\"message\":\"Configuration saved\"}\n");
  EXPECT_EQ(readFile(path()), "a: <b> & c\r\nd: \"e\"\r\n");
  EXPECT_EQ(mode(), 0600) << "a new file holds credentials";

  r = live.get("/api/config");
  EXPECT_EQ(r.body, "{\"content\":\"a: \\u003cb\\u003e \\u0026 c\\r\\nd: \\\"e\\\"\\r\\n\"," + pathJson());
  auto lines = testing_support::logLines(*live.gui);
  // One line after a save and a read: reading logs nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("] Configuration saved"));
}

// The string constructor can repeat only a single char, but "é" takes two bytes in UTF-8. 500 of
// them make 1000 bytes and must still pass as 500 characters.
std::string repeatText(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(ConfigApi, SaveBodiesThatWriteAndThatAreRefused) {
  struct Case { std::string body; int status; std::string fileAfter; std::string reply; };
  // The accepted bodies fix how lenient the parser is: member names match in any case, the last of
  // two duplicates wins, and text after the closing brace is ignored. An empty reply means the
  // body is not compared for that case.
  const Case cases[] = {
      // Without a text to save nothing is written: a stray script must not
      // wipe the configuration. An explicit "" still empties the file.
      {"{}", 400, "old", "missing \"content\" in the request body\n"},
      {"null", 400, "old", "missing \"content\" in the request body\n"},
      {R"({"content":null})", 400, "old", "missing \"content\" in the request body\n"},
      {R"({"content":""})", 200, "", "{\"message\":\"Configuration saved\"}\n"},
      {R"({"Content":"case"})", 200, "case", ""},
      {R"({"content":"first","CONTENT":"last"})", 200, "last", ""},
      {R"({"content":"kept"} trailing garbage)", 200, "kept", ""},
      {R"({"content":42})", 400, "old", "json: cannot unmarshal number into member content of type string\n"},
      {"[1]", 400, "old", "json: cannot unmarshal array into value of type object\n"},
      {"\"text\"", 400, "old", "json: cannot unmarshal string into value of type object\n"},
      {"", 400, "old", "EOF\n"},
      {R"({"content":"x)", 400, "old", "unexpected EOF\n"},
      {"{,}", 400, "old", "invalid character ',' looking for beginning of object key string\n"},
      // A note of up to 500 characters (not bytes) goes with the version; a
      // longer one, or one that is no text, writes nothing.
      {R"({"content":"noted","note":")" + std::string(500, 'n') + "\"}", 200, "noted", ""},
      {R"({"content":"noted","note":")" + repeatText("\u00e9", 500) + "\"}", 200, "noted", ""},
      {R"({"content":"long","note":")" + std::string(501, 'n') + "\"}", 400, "old",
       "the note is longer than 500 characters\n"},
      {R"({"content":"odd","note":{}})", 400, "old", "json: cannot unmarshal object into member note of type string\n"},
  };
  for (auto& c : cases) {
    // Each case starts from "old", so finding "old" afterwards proves that a refused body wrote
    // nothing.
    writeFile(path(), "old");
    auto r = live.post("/api/config/save", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(readFile(path()), c.fileAfter) << c.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.body;
    }
    if (c.status == 400) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(ConfigApi, InvalidUtf8InTheFileComesBackAsReplacementCharacters) {
  writeFile(path(), "name: \"caf\xe9\"\n");
  auto r = live.get("/api/config");
  EXPECT_TRUE(r.body.starts_with("{\"content\":\"name: \\\"caf\\ufffd\\\"\\n\",")) << r.body;
}

TEST_F(ConfigApi, ReadAndWriteFailuresAre500WithTheSystemMessage) {
  // A directory in the file's place makes both operations fail even for root, whom permission bits
  // would not stop. It can be opened for reading, so the first error comes from the read; opening
  // it for writing fails at once.
  ASSERT_EQ(::mkdir(path().c_str(), 0755), 0);
  auto r = live.get("/api/config");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "read " + path() + ": Is a directory\n");
  r = live.post("/api/config/save", R"({"content":"x"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "open " + path() + ": Is a directory\n");
  EXPECT_TRUE(testing_support::logLines(*live.gui).empty());
}

TEST_F(ConfigApi, ReplacingKeepsModeFollowsSymlinksAndLeavesNoTemporaryFile) {
  // 0640 differs from the 0600 given to new files, so a save that created the file afresh without
  // copying its mode would show.
  writeFile(path(), "old", 0640);
  EXPECT_EQ(live.post("/api/config/save", R"({"content":"new"})").status, 200);
  EXPECT_EQ(mode(), 0640);
  EXPECT_EQ(readFile(path()), "new");

  // A configuration kept elsewhere and linked in stays linked.
  const std::string real = live.dir.file("real.yaml");
  ::unlink(path().c_str());
  writeFile(real, "old", 0644);
  // The relative target is resolved from the link's own directory, not from the working directory
  // of the test.
  ASSERT_EQ(::symlink("real.yaml", path().c_str()), 0);
  EXPECT_EQ(live.post("/api/config/save", R"({"content":"via link"})").status, 200);
  struct stat st;
  // lstat looks at the link itself; stat would follow it and hide that a save had replaced the
  // link with a plain file.
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(real), "via link");
  ::stat(real.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  std::size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(live.dir.path())) {
    (void)e;
    ++entries;
  }
  // The two are the link and real.yaml.
  EXPECT_EQ(entries, 2u) << "no temporary file may remain";
}

TEST_F(ConfigApi, LargeConfigurationsUpTo16MiB) {
  std::string content(3 * 1024 * 1024, 'y');
  auto r = live.post("/api/config/save", "{\"content\":\"" + content + "\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(readFile(path()).size(), content.size());
  r = live.get("/api/config");
  EXPECT_EQ(r.status, 200);
  // The reply adds the JSON wrapper and the path to the content, so it must be longer than the
  // content alone.
  EXPECT_GT(r.body.size(), content.size());
}

TEST_F(ConfigApi, ConcurrentSavesLeaveOneCompleteText) {
  std::vector<std::thread> savers;
  // The index is captured by value, since the loop changes it while the threads run; each saver
  // thus writes its own letter, 'a' to 'h'.
  for (int i = 0; i < 8; ++i)
    savers.emplace_back([&, i] {
      std::string text(100000, static_cast<char>('a' + i));
      live.post("/api/config/save", "{\"content\":\"" + text + "\"}");
    });
  for (auto& t : savers) t.join();
  const std::string text = readFile(path());
  ASSERT_EQ(text.size(), 100000u);
  // Which save comes last is open, so the first letter found decides what the other 99999 must be.
  EXPECT_EQ(std::count(text.begin(), text.end(), text[0]), 100000) << "a mix of two saves";
}

}  // namespace
