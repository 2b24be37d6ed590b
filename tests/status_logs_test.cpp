// The read-only endpoints called directly: reply shapes and escaping.
#include <gtest/gtest.h>

#include "api/handlers.h"
#include "support/status_support.h"
#include "api/logs_reply.h"
#include "api/reply.h"
#include "app/run.h"
#include "manager/gui.h"

namespace garrowin {
namespace {

// The checks are EXPECTs, so a wrong status or type is reported and the body still comes back for
// the caller's own comparison. The payload is copied into a string, which may outlive the
// response.
std::string reply(const http::Response& res, http::Response* out) {
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.get("Content-Type"), "application/json");
  if (out) *out = res;
  return std::string(res.payload());
}

// The log reply rendered afresh, as the cache must show it.
std::string freshLogs(GUI& gui) {
  http::Response res;
  api::writeJson(res, api::renderLogs(gui).body);
  return reply(res, nullptr);
}

// The parts and the supervisor are built anew for each call, so what a test sets between two calls
// has to be held by the GUI itself.
std::string status(GUI& gui) {
  SharedParts parts(gui);
  Supervisor supervisor(supervisorDependencies(gui, parts));
  http::Request req;
  req.method = "GET";
  http::Response res;
  api::handleStatus(gui, supervisor, req, res);
  return reply(res, nullptr);
}

TEST(StatusReply, BeforeAnyStart) {
  auto gui = NewGUI(GUIOptions{"/opt/garrowin \"x\"", "0"});
#ifdef _WIN32
  const char* path = "\\\\opt\\\\garrowin \\\"x\\\"\\\\config.yaml";  // JSON of \opt\garrowin "x"\config.yaml
#else
  const char* path = "/opt/garrowin \\\"x\\\"/config.yaml";
#endif
  EXPECT_EQ(status(*gui), std::string("{\"status\":\"stopped\",\"dev_mode\":false,"
                                                       "\"config_path\":\"") +
                                               path + "\",\"server_port\":\"8080\"}\n");
  garrowin::StatusRecordProbe::setStatus(*gui, ServiceStatus::Error);
  garrowin::StatusRecordProbe::setDevMode(*gui, true);
  // 34 is the length of the expected prefix: 18 characters up to the comma after "error", then 16
  // for the dev_mode member.
  EXPECT_EQ(status(*gui).substr(0, 34), "{\"status\":\"error\",\"dev_mode\":true,");
}

TEST(LogsReply, EmptyIsAnArrayAndLinesAreEscaped) {
  auto gui = NewGUI(GUIOptions{"/tmp", "0"});
  EXPECT_EQ(freshLogs(*gui), "{\"logs\":[]}\n");
  gui->appendLog("a <b> & \"c\"");
  gui->appendLog("caf\xe9");
  // A lone 0xE9 opens a three-byte UTF-8 sequence that never continues, so the reply must carry
  // U+FFFD in its place.
  const std::string body = freshLogs(*gui);
  EXPECT_NE(body.find("] a \\u003cb\\u003e \\u0026 \\\"c\\\"\",\""), std::string::npos) << body;
  EXPECT_NE(body.find("] caf\\ufffd\"]}\n"), std::string::npos) << body;
}

TEST(LogsReply, EveryAppendShowsInTheNextCachedReply) {
  auto gui = NewGUI(GUIOptions{"/tmp", "0"});
  api::LogsReplyCache cache;
  // One cache serves all calls, so a stale entry would show up here.
  auto cached = [&] {
    http::Request req;
    http::Response res;
    cache.handle(*gui, req, res);
    EXPECT_EQ(res.get("Content-Type"), "application/json");
    return std::string(res.payload());
  };
  for (int i = 0; i < 1200; ++i) {
    gui->appendLog("line " + std::to_string(i));
    const std::string body = cached();
    ASSERT_NE(body.find("] line " + std::to_string(i) + "\"]}\n"), std::string::npos) << i;
    ASSERT_EQ(body, cached()) << "an unchanged log gives the same reply";
    ASSERT_EQ(body, freshLogs(*gui)) << "the cache shows what a fresh rendering shows";
  }
  const std::string body = cached();
  // Of 1200 lines, 0 to 199 are gone and 200 to 1199 remain: the newest 1000. The leading "] line
  // " keeps 1199 from matching as 199.
  EXPECT_EQ(body.find("] line 199\""), std::string::npos);
  EXPECT_NE(body.find("] line 200\""), std::string::npos);
}

}  // namespace
}  // namespace garrowin
