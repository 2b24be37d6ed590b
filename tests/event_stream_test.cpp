// The event stream: the status and supervision facts as server-sent events
// over a real socket, with a real child started through the API, the cap
// shared with the log stream, and the stream's loop on a recording writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>

#include "api/event_stream.h"
#include "manager/gui.h"
#include "support/child_support.h"
#include "support/live_server.h"
#include "support/stream_client.h"

using namespace testing_support;

namespace {

// The data of the last `kind` event in `text`, or "".
std::string lastEvent(const std::string& text, const std::string& kind) {
  const std::string head = "event: " + kind + "\ndata: ";
  const auto at = text.rfind(head);
  if (at == std::string::npos) return "";
  const auto from = at + head.size();
  const auto end = text.find("\n\n", from);
  return end == std::string::npos ? "" : text.substr(from, end - from);
}

// GET `path`'s body without its final line feed: what an event carries.
std::string bodyOf(LiveServer& live, const std::string& path) {
  std::string body = live.get(path).body;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

class EventStreamLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scripted child, running until it is interrupted.
    writeFile(live.gui->configPath, script({"out hello", "wait"}));
    ASSERT_EQ(::symlink(scriptedChild().c_str(), live.dir.file("garrowin").c_str()), 0);
  }
  void TearDown() override {
    live.supervisor->forceKillNow();
    live.supervisor->shutdown();
    live.parts->tasks.waitIdle();
  }
  LiveServer live;
};

TEST_F(EventStreamLive, SendsTheStateAtConnectThenWhatChanges) {
  StreamClient client(live.port, "/api/events");
  const std::string& head = client.readUntil("event: supervision\ndata: {");
  client.readUntil("\n\n", head.rfind("event: supervision"));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\n\r\nretry: 1000\n\nevent: status\n"), std::string::npos) << head;
  EXPECT_EQ(lastEvent(client.text(), "status"), bodyOf(live, "/api/status"));
  EXPECT_EQ(lastEvent(client.text(), "supervision"), bodyOf(live, "/api/supervision"));

  // A start: "running" arrives with the child's pid, as the status reply has it.
  std::size_t mark = client.text().size();
  ASSERT_EQ(live.post("/api/start").status, 200);
  // The status event itself: the supervision event "started" says "running" too.
  const std::string runningEvent = "event: status\ndata: {\"status\":\"running\"";
  client.readUntil(runningEvent, mark);
  client.readUntil("\n\n", client.text().rfind(runningEvent));
  const std::string running = lastEvent(client.text(), "status");
  EXPECT_TRUE(std::regex_search(running, std::regex(R"("status":"running".*"pid":[1-9])"))) << running;
  EXPECT_EQ(running, bodyOf(live, "/api/status"));
  EXPECT_TRUE(waitFor([&] {
    client.readUntil("started_at", mark);
    return lastEvent(client.text(), "supervision") == bodyOf(live, "/api/supervision");
  }));

  // The switch changes the supervision facts only: no status event with it.
  mark = client.text().size();
  ASSERT_EQ(live.post("/api/supervision", R"({"keep_running":true})").status, 200);
  client.readUntil("\"keep_running\":true", mark);
  client.readUntil("\n\n", client.text().rfind("\"keep_running\":true"));
  EXPECT_EQ(client.text().find("event: status", mark), std::string::npos) << client.text().substr(mark);

  // A stop: "stopped" without a pid, at once after the procedure's end.
  mark = client.text().size();
  ASSERT_EQ(live.post("/api/stop").status, 200);
  const std::string stoppedEvent = "event: status\ndata: {\"status\":\"stopped\"";
  client.readUntil(stoppedEvent, mark);
  client.readUntil("\n\n", client.text().rfind(stoppedEvent));
  const std::string stopped = lastEvent(client.text(), "status");
  EXPECT_EQ(stopped.find("pid"), std::string::npos) << stopped;
  EXPECT_EQ(stopped, bodyOf(live, "/api/status"));
}

TEST_F(EventStreamLive, SharesTheCapWithTheLogStreamAndTheSiteGuard) {
  std::vector<std::unique_ptr<StreamClient>> streams;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(std::make_unique<StreamClient>(live.port, i % 2 ? "/api/events" : "/api/logs/stream"));
    ASSERT_TRUE(streams.back()->readUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK"));
  }
  for (const char* target : {"/api/events", "/api/logs/stream"}) {
    auto r = live.get(target);
    EXPECT_EQ(r.status, 503) << target;
    EXPECT_EQ(r.body, "too many streams (the limit is 8)\n") << target;
  }
  // A log stream's place, once given back, serves an event stream.
  streams.erase(streams.begin());
  EXPECT_TRUE(waitFor([&] {
    live.gui->appendLog("a line the streams try to send");
    StreamClient next(live.port, "/api/events");
    return next.readUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK");
  }));

  streams.clear();
  const auto refused = sendRaw(live.port, "GET /api/events HTTP/1.1\r\nHost: evil.example:" +
                                              std::to_string(live.port) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(refused.status, 403);
}

// The loop without a socket: only the kinds whose text changed are sent,
// a poke that changes nothing sends nothing, an idle stream gets comments,
// and ending the streams ends it.
TEST(EventStream, SendsOnlyWhatChangedAndEndsWithTheManager) {
  auto gui = garrowin::NewGUI(garrowin::GUIOptions{"/tmp", "0"});
  garrowin::api::StreamSlots slots({8, std::chrono::milliseconds(50)});
  std::atomic<int> a{1}, b{1};
  garrowin::api::EventStreams streams(slots, {
      {"a", [&] { return "{\"a\":" + std::to_string(a.load()) + "}"; }},
      {"b", [&] { return "{\"b\":" + std::to_string(b.load()) + "}"; }},
  });
  RecordedStream stream(*gui, streams);
  ASSERT_TRUE(stream.running());
  EXPECT_EQ(slots.active(), 1u);
  const std::string first = "retry: 1000\n\nevent: a\ndata: {\"a\":1}\n\nevent: b\ndata: {\"b\":1}\n\n";
  EXPECT_TRUE(waitFor([&] { return stream.seen().starts_with(first); })) << stream.seen();

  b = 2;
  gui->changes().notify();
  EXPECT_TRUE(waitFor([&] { return stream.seen().find("event: b\ndata: {\"b\":2}\n\n") != std::string::npos; }));
  gui->changes().notify();  // nothing changed
  EXPECT_TRUE(waitFor([&] { return stream.seen().find(": keep-alive\n\n: keep-alive\n\n") != std::string::npos; }));
  a = 3;
  gui->changes().notify();
  EXPECT_TRUE(waitFor([&] { return stream.seen().find("event: a\ndata: {\"a\":3}\n\n") != std::string::npos; }));
  std::string events = std::regex_replace(stream.seen(), std::regex(": keep-alive\n\n"), "");
  EXPECT_EQ(events, first + "event: b\ndata: {\"b\":2}\n\nevent: a\ndata: {\"a\":3}\n\n");

  stream.expectEndWithTheManager(slots);
}

// A kind whose text changes on its own (a countdown) is sent again on a poke
// or after a keep-alive, not at every pace.
TEST(EventStream, AKindThatChangesByItselfIsLookedAtOnlyOnNews) {
  auto gui = garrowin::NewGUI(garrowin::GUIOptions{"/tmp", "0"});
  garrowin::api::StreamSlots slots({8, std::chrono::milliseconds(200)});
  std::atomic<int> looks{0};
  garrowin::api::EventStreams streams(slots, {{"countdown", [&] { return std::to_string(++looks); }}});
  RecordedStream stream(*gui, streams);
  const auto count = [&](const std::string& what) {
    const std::string text = stream.seen();
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return count(": keep-alive") >= 2; }));
  // One at connect, then one after each keep-alive; paced looks would have sent ten times that.
  EXPECT_LE(count("event: countdown"), count(": keep-alive") + 2) << stream.seen();
  const std::size_t before = count("event: countdown");
  gui->changes().notify();
  EXPECT_TRUE(waitFor([&] { return count("event: countdown") > before; }));
}

}  // namespace
