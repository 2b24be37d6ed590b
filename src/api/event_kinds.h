// The kinds of event that GET /api/events sends, in the order a stream
// renders them: each one's name and how its JSON is rendered now (see
// event_stream.h). A new kind is one entry in eventKinds(), and a poke of
// the record's change notice (StatusRecord::changes()) wherever its owner
// changes what it renders.
#pragma once
#include <vector>

#include "api/event_stream.h"

namespace garrowin {
struct GUI;
class Supervisor;
}

namespace garrowin::api {

// Renders from `gui` and `supervisor`, which must outlive the streams.
std::vector<EventKind> eventKinds(GUI& gui, Supervisor& supervisor);

}  // namespace garrowin::api
