// The kinds of event that GET /api/events sends, in the order a stream
// renders them: each one's name and how its JSON is rendered now (see
// event_stream.h). A new kind is one entry in eventKinds(), and a poke of
// the record's change notice (StatusRecord::changes()) wherever its owner
// changes what it renders.
#pragma once
#include <string>
#include <vector>

#include "api/event_stream.h"
#include "manager/supervision_event.h"

namespace garrowin {
struct GUI;
class EventHub;
class Supervisor;
}

namespace garrowin::api {

// Renders from the record `gui` (the status and the panel's port), the
// assembly's event hub `events` and `supervisor`, which must outlive the
// streams.
std::vector<EventKind> eventKinds(GUI& gui, EventHub& events, Supervisor& supervisor);

// The "event" kind: each supervision event of `events` after the connect,
// with the panel's URL `panel`.
EventKind supervisionEventKind(EventHub& events, std::string panel);

// One supervision event as the "event" kind sends it: its number, the
// facts the event command gets as variables (kind, status, pid or null,
// exit, message, time in ISO 8601 with the offset, the panel's URL), and
// whether it is the restart of a hung server (after_hang).
std::string renderSupervisionEvent(const SupervisionEvent& event, const std::string& panel);

}  // namespace garrowin::api
