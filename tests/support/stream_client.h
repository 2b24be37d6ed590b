// One client of a server-sent event stream on a raw socket; reads until
// what arrived satisfies a test.
#pragma once
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <thread>

#include "api/sse.h"
#include "http/message.h"
#include "manager/gui.h"

#include "support/test_support.h"

namespace testing_support {

class StreamClient {
 public:
  // A `receiveBuffer` in bytes holds the client's side to that size (0: the
  // system's own, which grows on a reading client and may hold many MB).
  StreamClient(int port, const std::string& target, const std::string& lastEventId = "", int receiveBuffer = 0)
      : fd_(connectTo(port, receiveBuffer)) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!lastEventId.empty()) req += "Last-Event-ID: " + lastEventId + "\r\n";
    sendAll(fd_, req + "\r\n");
  }
  ~StreamClient() { ::close(fd_); }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // Reads until the text from `from` on contains `needle` (or 10 s pass);
  // returns all read so far.
  const std::string& readUntil(const std::string& needle, std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[65536];
    while (text_.find(needle, from) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return text_;
  }
  const std::string& text() const { return text_; }

 private:
  int fd_;
  std::string text_;
};

// A stream's body writer without a socket: keeps what the stream wrote,
// for a test on another thread to look at.
class RecordingWriter : public garrowin::http::BodyWriter {
 public:
  bool write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(bytes);
    return true;
  }
  std::string seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// One stream of `streams` without a socket: opened as a request opens it,
// its body written on a thread of its own into a RecordingWriter.
template <class Streams>
class RecordedStream {
 public:
  RecordedStream(garrowin::GUI& gui, Streams& streams) : gui_(gui), streams_(streams) {
    streams_.handle(gui_, garrowin::http::Request{}, res_);
    if (res_.stream) streaming_ = std::thread([this] { res_.stream(out_); });
  }
  ~RecordedStream() {
    if (!streaming_.joinable()) return;
    gui_.endStreams();
    streaming_.join();
  }
  RecordedStream(const RecordedStream&) = delete;
  RecordedStream& operator=(const RecordedStream&) = delete;

  bool running() const { return streaming_.joinable(); }
  std::string seen() { return out_.seen(); }

  // Ends the streams and waits until this one returns; checks that it gave
  // its slot back once its reply is gone, and that no new stream opens.
  void expectEndWithTheManager(const garrowin::api::StreamSlots& slots) {
    gui_.endStreams();
    streaming_.join();  // returns: ending the streams ends it
    res_ = garrowin::http::Response{};
    EXPECT_EQ(slots.active(), 0u) << "the slot is given back with the stream";
    streams_.handle(gui_, garrowin::http::Request{}, res_);
    EXPECT_EQ(res_.status, 503) << "no new stream once the manager is ending";
  }

 private:
  garrowin::GUI& gui_;
  Streams& streams_;
  garrowin::http::Response res_;
  RecordingWriter out_;
  std::thread streaming_;
};

}  // namespace testing_support
