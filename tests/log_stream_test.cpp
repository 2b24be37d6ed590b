// The live log stream: server-sent events over a real socket, resumed with
// Last-Event-ID, truncated when lines were lost, capped in number.
#include <gtest/gtest.h>
#include <chrono>
#include <regex>
#include <thread>

#include "api/log_stream.h"
#include "manager/gui.h"
#include "support/live_server.h"
#include "support/stream_client.h"

using namespace testing_support;

namespace {

// A client of the log stream.
class LogClient : public StreamClient {
 public:
  explicit LogClient(int port, const std::string& lastEventId = "", int receiveBuffer = 0)
      : StreamClient(port, "/api/logs/stream", lastEventId, receiveBuffer) {}
};

std::vector<unsigned long> ids(const std::string& text) {
  std::vector<unsigned long> out;
  static const std::regex id(R"(\nid: (\d+)\n)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoul((*it)[1]));
  return out;
}

TEST(LogStream, SendsTheLogThenEachNewLineAsAnEvent) {
  LiveServer live;
  live.gui->appendLog("first <b>");
  live.gui->appendLog("second");
  LogClient client(live.port);
  client.readUntil("second");
  const std::string& head = client.text();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  EXPECT_TRUE(std::regex_search(head, std::regex(R"(\r\n\r\nid: 1\ndata: "\[\d\d:\d\d:\d\d\] first \\u003cb\\u003e"\n\n)")))
      << head;

  live.gui->appendLog("third");
  const std::string& all = client.readUntil("third\"\n\n");
  EXPECT_EQ(ids(all), (std::vector<unsigned long>{1, 2, 3}));
}

TEST(LogStream, ResumesAfterTheLastEventIdAndSaysWhatWasLost) {
  LiveServer live;
  for (int i = 1; i <= 5; ++i) live.gui->appendLog("line " + std::to_string(i));
  {
    LogClient client(live.port, "2");
    EXPECT_EQ(ids(client.readUntil("line 5\"")), (std::vector<unsigned long>{3, 4, 5}));
    EXPECT_EQ(client.text().find("truncated"), std::string::npos);
  }
  for (int i = 6; i <= 1500; ++i) live.gui->appendLog("line " + std::to_string(i));
  LogClient client(live.port, "10");
  const std::string& text = client.readUntil("line 1500\"");
  EXPECT_NE(text.find("\r\n\r\nevent: truncated\ndata: {\"skipped\":490}\n\nid: 501\n"), std::string::npos)
      << text.substr(0, 400);
  const auto seen = ids(text);
  ASSERT_EQ(seen.size(), 1000u);
  EXPECT_EQ(seen.front(), 501u);
  EXPECT_EQ(seen.back(), 1500u);

  // An id from an earlier run of the manager (past the newest line) means "all".
  LogClient stale(live.port, "999999");
  EXPECT_EQ(ids(stale.readUntil("line 1500\"")).size(), 1000u);
}

TEST(LogStream, AClientTooSlowToKeepUpIsToldWhatItMissedAndGoesOn) {
  LiveServer live;
  // A receive buffer of its own: the system's may grow to hold the whole
  // flood (tcp_rmem's limit is 32 MB on some machines).
  LogClient client(live.port, "", 64 * 1024);
  // The stream's first look sends the log as it is then, with no count of
  // what came before: the flood must come after it.
  live.gui->appendLog("before the flood");
  client.readUntil("before the flood");
  // Far more than the socket buffers hold while the client reads nothing.
  const std::string filler(4000, 'x');
  for (int i = 1; i <= 5000; ++i) live.gui->appendLog(std::to_string(i) + " " + filler);
  live.gui->appendLog("the end");
  const std::string& text = client.readUntil("the end\"");
  EXPECT_NE(text.find("event: truncated\ndata: {\"skipped\":"), std::string::npos);
  const auto seen = ids(text);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 5002u);
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]) << "nothing repeated";
}

TEST(LogStream, TheNumberOfStreamsIsCapped) {
  LiveServer live;
  std::vector<std::unique_ptr<LogClient>> streams;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(std::make_unique<LogClient>(live.port));
    streams.back()->readUntil("\r\n\r\n");
  }
  auto r = live.get("/api/logs/stream");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "too many streams (the limit is 8)\n");
  // A stream whose client has gone gives its place back once a write fails.
  streams.pop_back();
  EXPECT_TRUE(waitFor([&] {
    live.gui->appendLog("a line the streams try to send");
    LogClient next(live.port);
    return next.readUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK");
  }));
}

// The stream's loop without a socket: comment lines keep an idle stream
// open, and ending the streams ends it.
TEST(LogStream, IdleStreamsGetCommentsAndEndWithTheManager) {
  auto gui = garrowin::NewGUI(garrowin::GUIOptions{"/tmp", "0"});
  garrowin::api::StreamSlots slots({8, std::chrono::milliseconds(20)});
  garrowin::api::LogStreams streams(slots);
  RecordedStream stream(*gui, streams);
  ASSERT_TRUE(stream.running());
  EXPECT_EQ(slots.active(), 1u);
  EXPECT_TRUE(waitFor([&] { return stream.seen().find(": keep-alive\n\n: keep-alive\n\n") != std::string::npos; }));
  gui->appendLog("news");
  EXPECT_TRUE(waitFor([&] { return stream.seen().find("id: 1\ndata: ") != std::string::npos; }));
  stream.expectEndWithTheManager(slots);
}

}  // namespace
