/*
 * Builds the list of event kinds that a stream works through. Three kinds describe a state and
 * carry a render function, so the stream can compare texts and send only a changed one; the fourth
 * hands out numbered supervision events from the hub. The closures keep references and read the
 * live objects at each call.
 */
#include "api/event_kinds.h"

#include "api/handlers.h"
#include "api/json.h"
#include "manager/event_hub.h"
#include "manager/gui.h"
#include "platform/clock.h"
#include "supervisor/supervisor.h"

namespace garrowin::api {

std::vector<EventKind> eventKinds(GUI& gui, EventHub& events, Supervisor& supervisor) {
  std::vector<EventKind> kinds = {
      {"status", [&] { return renderStatus(gui, gui.getStatus(), supervisor.lastPublishedChildPid(), gui.devModeOn()); }},
      {"supervision", [&] { return renderSupervision(supervisor); }},
      {"resources", [&] { return renderResources(supervisor.resources()); }},
  };
  // The port is read once, here: each event sent through this list carries the URL built now.
  kinds.push_back(supervisionEventKind(events, "http://127.0.0.1:" + gui.guiPort));
  return kinds;
}

EventKind supervisionEventKind(EventHub& events, std::string panel) {
  EventKind kind;
  kind.name = "event";
  // The closure outlives this call, so it owns the panel text and borrows only the hub.
  kind.occurrences = [&events, panel = std::move(panel)](std::uint64_t after) {
    EventKind::Occurrences sent;
    for (const SupervisionEvent& e : events.after(after)) sent.emplace_back(e.id, renderSupervisionEvent(e, panel));
    return sent;
  };
  kind.newest = [&events] { return events.newestId(); };
  return kind;
}

std::string renderSupervisionEvent(const SupervisionEvent& event, const std::string& panel) {
  JsonWriter w;
  w.beginObject()
      .key("id").value(static_cast<std::int64_t>(event.id))
      .key("kind").value(eventKindName(event.kind))
      .key("status").value(statusText(event.status))
      .key("pid");
  // The key is already written, so each branch must add exactly one value; 0 or a negative pid
  // becomes null.
  if (event.pid > 0) {
    w.value(event.pid);
  } else {
    w.null();
  }
  w.key("exit").value(event.exit)
      .key("message").value(event.message)
      .key("time").value(platform::localRfc3339(event.time))
      .key("panel").value(panel)
      .key("after_hang").value(event.afterHang)
      .key("actor").value(event.actor)
      .endObject();
  std::string json = w.finish();
  json.pop_back();  // one line of the stream's data
  return json;
}

}  // namespace garrowin::api
