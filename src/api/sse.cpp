#include "api/sse.h"

#include <memory>
#include <string>
#include <thread>

#include "manager/gui.h"

namespace garrowin::api {
namespace {

// Holds one of the stream slots for as long as the stream (or the reply
// that would have started it) lives.
class Slot {
 public:
  explicit Slot(std::atomic<std::size_t>& active) : active_(active) {}
  ~Slot() { active_.fetch_sub(1); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  std::atomic<std::size_t>& active_;
};

}  // namespace

void StreamSlots::open(const GUI& gui, http::Response& res, http::StreamBody body) {
  if (active_.fetch_add(1) >= options_.maxStreams) {
    active_.fetch_sub(1);
    http::writeError(res, 503, "too many streams (the limit is " + std::to_string(options_.maxStreams) + ")");
    return;
  }
  auto slot = std::make_shared<Slot>(active_);
  if (gui.streamsEnded()) {
    http::writeError(res, 503, "the manager is ending");
    return;
  }
  res.status = 200;
  res.set("Content-Type", "text/event-stream");
  res.set("Cache-Control", "no-store");
  res.stream = [slot, body = std::move(body)](http::BodyWriter& out) { body(out); };
}

void followSource(const GUI& gui, const StreamOptions& options, http::BodyWriter& out,
                  const std::function<Look()>& look,
                  const std::function<bool(std::chrono::milliseconds)>& waitForNews) {
  using Clock = std::chrono::steady_clock;
  while (!gui.streamsEnded()) {
    const Clock::time_point looked = Clock::now();
    switch (look()) {
      case Look::ClientGone: return;
      // Then to the wait, which returns at once when there was news meanwhile:
      // a source whose text changes with every look (a countdown) is looked
      // at again only on news or at the keep-alive, not once per pace.
      case Look::Wrote: std::this_thread::sleep_until(looked + options.pace); break;
      case Look::Nothing: break;
    }
    if (!waitForNews(options.keepAlive) && !gui.streamsEnded()) {
      if (!out.write(": keep-alive\n\n")) return;
    }
  }
}

}  // namespace garrowin::api
