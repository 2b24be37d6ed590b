// Safe configuration editing: the syntax check and the entity tags that keep
// a save from silently overwriting someone else's change.
#include <gtest/gtest.h>

#include "support/live_server.h"

using namespace testing_support;

namespace {

// Each test talks to its own live server over HTTP and treats config.yaml as a plain file in that
// server's directory, so it can change the file behind the server's back. A tag read earlier
// through tagNow() goes back with save(), and whether it still matches decides between a write and
// a 412.
class ConfigEdit : public ::testing::Test {
 protected:
  LiveServer live;
  std::string path() { return live.dir.file("config.yaml"); }
  // An empty ifMatch sends no If-Match header at all, which makes the save unconditional.
  HttpReply save(const std::string& body, const std::string& ifMatch = "") {
    std::map<std::string, std::string> headers;
    if (!ifMatch.empty()) headers["If-Match"] = ifMatch;
    return request(live.port, "POST", "/api/config/save", body, headers);
  }
  std::string tagNow() { return live.get("/api/config").header("etag"); }
};

TEST_F(ConfigEdit, TheTagFollowsTheBytesOfWhatIsOffered) {
  const std::string defaultTag = tagNow();
  EXPECT_FALSE(defaultTag.empty()) << "the default text has a tag too";
  EXPECT_EQ(defaultTag.front(), '"');
  EXPECT_EQ(tagNow(), defaultTag);
  writeFile(path(), "a: 1\n");
  const std::string fileTag = tagNow();
  EXPECT_NE(fileTag, defaultTag);
  writeFile(path(), "a: 2\n");
  // Both texts are 5 bytes long, so a tag built from the size alone would fail here.
  EXPECT_NE(tagNow(), fileTag) << "a change of one byte changes the tag";
}

TEST_F(ConfigEdit, IfMatchRefusesASaveOverAChangedFile) {
  writeFile(path(), "mine: 1\n");
  const std::string loaded = tagNow();
  writeFile(path(), "theirs: 2\n");  // another editor, or the server itself

  // In the raw literal, \n stays a backslash and an n, which is a JSON escape; the server decodes
  // it, so a saved text ends in a real newline.
  auto r = save(R"({"content":"mine: 3\n"})", loaded);
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(r.body, "the configuration changed since it was loaded\n");
  EXPECT_EQ(readFile(path()), "theirs: 2\n");
  EXPECT_TRUE(testing_support::logLines(*live.gui).empty());

  // With the current tag, with "*" and without If-Match the save goes through,
  // and its reply carries the tag of what it wrote.
  r = save(R"({"content":"mine: 4\n"})", "\"stale\", " + tagNow());
  // If-Match may list several tags, and one match is enough: the stale entry does no harm beside
  // the current one.
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("etag"), tagNow());
  EXPECT_EQ(save(R"({"content":"mine: 5\n"})", "*").status, 200);
  EXPECT_EQ(save(R"({"content":"mine: 6\n"})").status, 200);
  EXPECT_EQ(readFile(path()), "mine: 6\n");
  EXPECT_EQ(save(R"({"content":"x"})", "W/" + tagNow()).status, 412) << "weak tags never match";
}

TEST_F(ConfigEdit, TheDefaultTextsTagAllowsTheFirstSave) {
  const std::string offered = tagNow();
  EXPECT_EQ(save(R"({"content":"first: true\n"})", offered).status, 200);
  // The first save created the file, so the tag of the default text no longer matches.
  EXPECT_EQ(save(R"({"content":"second: true\n"})", offered).status, 412);
}

TEST_F(ConfigEdit, CheckReportsTheFirstErrorWithLineAndColumnAndWritesNothing) {
  struct Case { std::string body; std::string reply; };
  const Case cases[] = {
      {R"({"content":"edge:\n  name: \"edge-1\"\n"})", "{\"valid\":true}\n"},
      {R"({"content":""})", "{\"valid\":true}\n"},
      {R"({"content":"a: 1\n---\nb: [2, 3]\n"})", "{\"valid\":true}\n"},
      {R"({"content":"server:\n  port: [8080\n"})",
       "{\"valid\":false,\"line\":3,\"column\":1,\"message\":\"end of sequence flow not found\"}\n"},
      {R"({"content":"a:\n\t- b\n"})",
       "{\"valid\":false,\"line\":2,\"column\":2,\"message\":\"illegal block entry\"}\n"},
      {R"({"content":"a: 1\n b: 2\n"})",
       "{\"valid\":false,\"line\":2,\"column\":3,\"message\":\"illegal map value\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = live.post("/api/config/check", c.body);
    // A syntax error is a result of the check, not a failed request, so it is a 200 too.
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  EXPECT_FALSE(fileExists(path()));
  EXPECT_TRUE(testing_support::logLines(*live.gui).empty());
}

TEST_F(ConfigEdit, CheckRefusesWhatASaveRefuses) {
  EXPECT_EQ(live.get("/api/config/check").status, 405);
  auto r = live.post("/api/config/check", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "missing \"content\" in the request body\n");
  EXPECT_EQ(live.post("/api/config/check", R"({"content":1})").status, 400);
  // Deep nesting is the parser's to bound, never a crash.
  r = live.post("/api/config/check", "{\"content\":\"" + std::string(100000, '[') + "\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"valid\":false"), std::string::npos) << r.body.substr(0, 200);
}

}  // namespace
