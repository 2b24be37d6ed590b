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
// holds is one batch of lines (copied, then as event text), however slowly
// its client reads: a client that takes nothing for the write deadline is
// closed.
//
// A stream looks at the log at most once per `pace`, and then sends what
// was new at that moment. The child's output readers append to the same
// log, and a stream that followed every append would take the log's lock
// (and a core) as often as they do: the child would wait on its pipe for
// the manager's browser tabs. A line after a quiet spell still goes out at
// once; under a steady flow a line waits at most `pace` before it is sent.
// The log's lock is held only to copy lines, never while rendering or
// writing.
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
  std::chrono::milliseconds pace{20};              // the shortest time between two looks at the log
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
