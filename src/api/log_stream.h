// GET /api/logs/stream: the log as server-sent events. First the lines in
// the log now, then each new line as it is appended, one event per line:
//
//   id: <sequence number of the line>
//   data: <the line as a JSON text>
//
// A reconnect with Last-Event-ID resumes after that line. When lines the
// client has not seen have already left the 1000-line log (a resume from
// long ago, or a client too slow to keep up), an event
//
//   event: truncated
//   data: {"skipped":N}
//
// comes first and the stream goes on from the oldest line still held. A
// comment line every 15 s keeps an idle stream open. The memory a stream
// holds is one batch of lines, however slowly its client reads: a client
// that takes nothing for the write deadline is closed.
//
// One LogStreams belongs to one router; any connection thread may call
// handle(). The streams run on their connections' threads and end when the
// client goes, or for good once GUI::endLogStreams() is called.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>

#include "http/message.h"

namespace garrowin {
struct GUI;
}

namespace garrowin::api {

struct LogStreamOptions {
  std::size_t maxStreams = 8;                      // more get 503
  std::chrono::milliseconds keepAlive{15000};      // comment line when idle
  std::size_t batchLines = 256;                    // lines copied per write
};

class LogStreams {
 public:
  explicit LogStreams(LogStreamOptions options = {}) : options_(options) {}
  void handle(GUI& gui, const http::Request& req, http::Response& res);
  std::size_t active() const { return active_.load(); }

 private:
  const LogStreamOptions options_;
  std::atomic<std::size_t> active_{0};
};

}  // namespace garrowin::api
