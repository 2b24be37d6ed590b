#include "api/event_stream.h"

#include <cstdint>
#include <string>
#include <vector>

#include "manager/gui.h"

namespace garrowin::api {
namespace {

// The browser's pause before it reconnects a dropped stream (its own
// default is about 3 s).
constexpr const char* kRetry = "retry: 1000\n\n";

void runEvents(GUI& gui, const std::vector<EventKind>& kinds, const StreamOptions& options, http::BodyWriter& out) {
  ChangeNotice& changes = gui.changes();
  std::vector<std::string> sent(kinds.size());
  // For the kinds of occurrences: the last one sent (those before the
  // connect are not).
  std::vector<std::uint64_t> sentUpTo(kinds.size(), 0);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i].occurrences) sentUpTo[i] = kinds[i].newest();
  }
  std::uint64_t seen = 0;
  std::string text = kRetry;
  auto look = [&]() -> Look {
    // Read before rendering: a change made while the kinds render moves the
    // counter on, and the next wait returns at once for another look.
    seen = changes.version();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (kinds[i].occurrences) {
        for (auto& [number, json] : kinds[i].occurrences(sentUpTo[i])) {
          text.append("event: ").append(kinds[i].name).append("\ndata: ").append(json).append("\n\n");
          sentUpTo[i] = number;
        }
        continue;
      }
      std::string now = kinds[i].render();
      if (now == sent[i]) continue;
      text.append("event: ").append(kinds[i].name).append("\ndata: ").append(now).append("\n\n");
      sent[i] = std::move(now);
    }
    if (text.empty()) return Look::Nothing;
    const bool written = out.write(text);
    text.clear();
    return written ? Look::Wrote : Look::ClientGone;
  };
  followSource(gui, options, out, look, [&](std::chrono::milliseconds limit) {
    return changes.waitChanged(seen, limit) != seen;
  });
}

}  // namespace

void EventStreams::handle(GUI& gui, const http::Request&, http::Response& res) {
  const StreamOptions options = slots_.options();
  slots_.open(gui, res, [this, &gui, options](http::BodyWriter& out) { runEvents(gui, kinds_, options, out); });
}

}  // namespace garrowin::api
