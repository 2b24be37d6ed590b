// What the manager's server-sent event streams (the live log, the event
// stream) share: one cap on the streams of every kind together, the
// keep-alive comment, the pacing of their looks, the head of their replies
// and the loop that follows a source of news.
//
// A stream runs on its connection's thread. Its writes are held to the
// connection's write deadline (http::BodyWriter), and the keep-alive comment
// makes sure an idle stream writes often enough for a peer that has gone to
// be noticed within it. Every stream ends for good once GUI::endStreams()
// is called.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

#include "http/message.h"

namespace garrowin {
struct GUI;
}

namespace garrowin::api {

struct StreamOptions {
  std::size_t maxStreams = 8;                  // of all kinds together; more get 503
  std::chrono::milliseconds keepAlive{15000};  // comment line when idle
  std::chrono::milliseconds pace{20};          // the shortest time between two looks at the source
};

// The streams' cap. One belongs to one router and is shared by its stream
// endpoints; any connection thread may call it.
class StreamSlots {
 public:
  explicit StreamSlots(StreamOptions options = {}) : options_(options) {}
  StreamSlots(const StreamSlots&) = delete;
  StreamSlots& operator=(const StreamSlots&) = delete;

  const StreamOptions& options() const { return options_; }
  std::size_t active() const { return active_.load(); }

  // With a slot free and the streams not ended: a 200 text/event-stream
  // head, and `body` as the reply's stream, holding the slot for as long as
  // the reply lives. Otherwise the 503.
  void open(const GUI& gui, http::Response& res, http::StreamBody body);

 private:
  const StreamOptions options_;
  std::atomic<std::size_t> active_{0};
};

// One look at a stream's source: what it did with the news it found.
enum class Look { Wrote, Nothing, ClientGone };

// The loop of a stream: `look` writes what is new. After a write the next
// look waits out the pace, so a source that changes all the time is looked
// at once per pace, not once per change. Between looks it waits on
// `waitForNews(limit)` (true: there is news since the last look, at once if
// it came meanwhile), and writes the keep-alive comment when the limit
// passes without any. Returns when the client has gone or the streams have
// ended.
void followSource(const GUI& gui, const StreamOptions& options, http::BodyWriter& out,
                  const std::function<Look()>& look,
                  const std::function<bool(std::chrono::milliseconds)>& waitForNews);

}  // namespace garrowin::api
