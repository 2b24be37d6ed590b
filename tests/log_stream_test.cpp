// The live log stream: server-sent events over a real socket, resumed with
// Last-Event-ID, truncated when lines were lost, capped in number.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "api/log_stream.h"
#include "manager/gui.h"
#include "support/live_server.h"

using namespace testing_support;

namespace {

// One stream client on a raw socket; reads until what arrived satisfies a test.
class StreamClient {
 public:
  StreamClient(int port, const std::string& lastEventId = "") : fd_(connectTo(port)) {
    std::string req = "GET /api/logs/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!lastEventId.empty()) req += "Last-Event-ID: " + lastEventId + "\r\n";
    sendAll(fd_, req + "\r\n");
  }
  ~StreamClient() { ::close(fd_); }

  // Reads until `text` contains `needle` (or 10 s pass); returns all read so far.
  const std::string& readUntil(const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[65536];
    while (text_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return text_;
  }
  const std::string& text() const { return text_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string text_;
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
  StreamClient client(live.port);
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
    StreamClient client(live.port, "2");
    EXPECT_EQ(ids(client.readUntil("line 5\"")), (std::vector<unsigned long>{3, 4, 5}));
    EXPECT_EQ(client.text().find("truncated"), std::string::npos);
  }
  for (int i = 6; i <= 1500; ++i) live.gui->appendLog("line " + std::to_string(i));
  StreamClient client(live.port, "10");
  const std::string& text = client.readUntil("line 1500\"");
  EXPECT_NE(text.find("\r\n\r\nevent: truncated\ndata: {\"skipped\":490}\n\nid: 501\n"), std::string::npos)
      << text.substr(0, 400);
  const auto seen = ids(text);
  ASSERT_EQ(seen.size(), 1000u);
  EXPECT_EQ(seen.front(), 501u);
  EXPECT_EQ(seen.back(), 1500u);

  // An id from an earlier run of the manager (past the newest line) means "all".
  StreamClient stale(live.port, "999999");
  EXPECT_EQ(ids(stale.readUntil("line 1500\"")).size(), 1000u);
}

TEST(LogStream, AClientTooSlowToKeepUpIsToldWhatItMissedAndGoesOn) {
  LiveServer live;
  StreamClient client(live.port);
  client.readUntil("\r\n\r\n");
  // Far more than the socket buffers hold while the client reads nothing.
  const std::string filler(4000, 'x');
  for (int i = 1; i <= 5000; ++i) live.gui->appendLog(std::to_string(i) + " " + filler);
  live.gui->appendLog("the end");
  const std::string& text = client.readUntil("the end\"");
  EXPECT_NE(text.find("event: truncated\ndata: {\"skipped\":"), std::string::npos);
  const auto seen = ids(text);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 5001u);
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]) << "nothing repeated";
}

TEST(LogStream, TheNumberOfStreamsIsCapped) {
  LiveServer live;
  std::vector<std::unique_ptr<StreamClient>> streams;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(std::make_unique<StreamClient>(live.port));
    streams.back()->readUntil("\r\n\r\n");
  }
  auto r = live.get("/api/logs/stream");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "too many log streams (the limit is 8)\n");
  // A stream whose client has gone gives its place back once a write fails.
  streams.pop_back();
  EXPECT_TRUE(waitFor([&] {
    live.gui->appendLog("a line the streams try to send");
    StreamClient next(live.port);
    return next.readUntil("\r\n\r\n").starts_with("HTTP/1.1 200 OK");
  }));
}

// The stream's loop without a socket: comment lines keep an idle stream
// open, and ending the streams ends it.
TEST(LogStream, IdleStreamsGetCommentsAndEndWithTheManager) {
  auto gui = garrowin::NewGUI(garrowin::GUIOptions{"/tmp", "0"});
  garrowin::api::LogStreams streams({8, std::chrono::milliseconds(20), 256});
  garrowin::http::Request req;
  garrowin::http::Response res;
  streams.handle(*gui, req, res);
  ASSERT_TRUE(res.stream);
  EXPECT_EQ(streams.active(), 1u);

  struct Recorder : garrowin::http::BodyWriter {
    std::mutex mu;
    std::string text;
    bool write(std::string_view bytes) override {
      std::lock_guard<std::mutex> lock(mu);
      text.append(bytes);
      return true;
    }
    std::string seen() {
      std::lock_guard<std::mutex> lock(mu);
      return text;
    }
  } out;
  std::thread streaming([&] { res.stream(out); });
  EXPECT_TRUE(waitFor([&] { return out.seen().find(": keep-alive\n\n: keep-alive\n\n") != std::string::npos; }));
  gui->appendLog("news");
  EXPECT_TRUE(waitFor([&] { return out.seen().find("id: 1\ndata: ") != std::string::npos; }));
  gui->endLogStreams();
  streaming.join();  // returns: ending the streams ends it
  res = garrowin::http::Response{};
  EXPECT_EQ(streams.active(), 0u) << "the slot is given back with the stream";
  streams.handle(*gui, req, res);
  EXPECT_EQ(res.status, 503) << "no new stream once the manager is ending";
}

}  // namespace
