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
// A stream looks at the log at most once per `pace` (sse.h), and then
// sends what was new at that moment. The child's output readers append to
// the same log, and a stream that followed every append would take the log's lock
// (and a core) as often as they do: the child would wait on its pipe for
// the manager's browser tabs. A line after a quiet spell still goes out at
// once; under a steady flow a line waits at most `pace` before it is sent.
// The log's lock is held only to copy lines, never while rendering or
// writing.
//
// One LogStreams belongs to one router; any connection thread may call
// handle(). It counts against the router's cap on streams (sse.h), with its
// keep-alive and pace. The streams run on their connections' threads and
// end when the client goes, or for good once GUI::endStreams() is called.
#pragma once
#include <cstddef>

#include "api/sse.h"
#include "http/message.h"

namespace garrowin {
struct GUI;
}

namespace garrowin::api {

class LogStreams {
 public:
  // `slots` must outlive the streams; `batchLines`: lines copied per write.
  explicit LogStreams(StreamSlots& slots, std::size_t batchLines = 256) : slots_(slots), batchLines_(batchLines) {}
  void handle(GUI& gui, const http::Request& req, http::Response& res);

 private:
  StreamSlots& slots_;
  const std::size_t batchLines_;
};

}  // namespace garrowin::api
