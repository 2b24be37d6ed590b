// GET /api/events: what the page shows of the manager's state, as
// server-sent events, at connect and then on each change:
//
//   event: <kind>
//   data: <that kind's JSON, the same as its GET endpoint's reply>
//
// Each kind is one EventKind: its name and a function that renders its JSON
// as it is now. A stream wakes on the record's change notice (change_notice.h),
// renders every kind and sends only the kinds whose text differs from the
// one it sent last, so the producers need not say what changed, and a
// change that leaves the text as it was sends nothing. The first write also
// asks the browser to come back after a second when the connection drops.
//
// The streams count against the router's cap (sse.h), with its keep-alive
// comment and pace: a change is sent at once after a quiet spell, and at
// most `pace` after the last write under a steady flow. A kind's render
// runs on the stream's thread without any lock of the stream held; it must
// not wait for the supervisor's procedures (see Supervisor::lastPublishedChildPid).
//
// One EventStreams belongs to one router; any connection thread may call
// handle(). The streams end when the client goes, or for good once
// GUI::endStreams() is called.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api/sse.h"
#include "http/message.h"

namespace garrowin {
struct GUI;
}

namespace garrowin::api {

struct EventKind {
  std::string name;                     // the event's name: "status", "supervision"
  std::function<std::string()> render;  // its data now: one line of JSON
  // Instead of `render`, for a kind of which every occurrence is sent, not
  // only the state now (the supervision events): the occurrences numbered
  // above the given one, oldest first, each with its number and its JSON.
  // A stream sends those that come after its connect.
  using Occurrences = std::vector<std::pair<std::uint64_t, std::string>>;
  std::function<Occurrences(std::uint64_t after)> occurrences = nullptr;
  std::function<std::uint64_t()> newest = nullptr;  // the newest occurrence's number, with `occurrences`
};

class EventStreams {
 public:
  // `slots` must outlive the streams, and so must what `kinds` render.
  EventStreams(StreamSlots& slots, std::vector<EventKind> kinds) : slots_(slots), kinds_(std::move(kinds)) {}
  void handle(GUI& gui, const http::Request& req, http::Response& res);

 private:
  StreamSlots& slots_;
  const std::vector<EventKind> kinds_;
};

}  // namespace garrowin::api
