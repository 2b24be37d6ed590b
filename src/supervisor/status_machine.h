// The supervision status machine, whole: which event moves the status from
// where to where. Every status change of the manager, and dev mode turning
// on and off, is one of these functions' doing; the record lets no one else
// write them, so the table below is all there is.
//
// Most rows start from any status, and that is what they really meet: the
// operator's requests move the status on the handlers' threads without
// procMu (and put it back when their task cannot start), so a procedure's
// event finds whatever the requests made of the status since its own last
// move. The procedures guard on the child (the slot, its launch, the
// shutdown, a waiting restart), not on the status, which only shows them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "manager/status_record.h"

namespace garrowin {

enum class StatusEvent {
  StartRequested,        // the operator's start
  StopRequested,         // the operator's stop of a running server
  StopOfWaitingRestart,  // the operator's stop while an automatic restart waits
  StartBegins,           // a restart's (or an automatic restart's) start procedure begins
  FoundRunning,          // a start found its child still alive
  Launched,              // a start launched the child
  StartFailed,           // a start launched nothing (no program, leftovers, spawn failure)
  LaunchAbandoned,       // the child's readers or monitor could not be started: it was ended
  ChildEnded,            // the current child's monitor reported its end
  StopFinished,          // a stop procedure finished
  ProcedureFailed,       // a procedure ended by an exception (keep it last, or move kStatusEvents)
};
inline constexpr std::size_t kStatusEvents = static_cast<std::size_t>(StatusEvent::ProcedureFailed) + 1;

struct StatusMove {
  StatusEvent event;
  StatusSet from;
  ServiceStatus to;
  bool endsDevMode;  // dev mode off, and no reader of an earlier child may set it again
};

namespace status_moves {
using S = ServiceStatus;
inline constexpr StatusSet kAny = StatusSet::any();
// One row per event, in the order of the enum.
inline constexpr StatusMove kTable[] = {
    // event                          from                                   to           dev mode off
    {StatusEvent::StartRequested,       {S::Stopped, S::Stopping, S::Error},  S::Starting, false},
    {StatusEvent::StopRequested,        {S::Running},                         S::Stopping, false},
    {StatusEvent::StopOfWaitingRestart, kAny,                                 S::Stopping, false},
    {StatusEvent::StartBegins,          kAny,                                 S::Starting, false},
    {StatusEvent::FoundRunning,         kAny,                                 S::Running,  false},
    {StatusEvent::Launched,             kAny,                                 S::Running,  false},
    {StatusEvent::StartFailed,          kAny,                                 S::Error,    false},
    {StatusEvent::LaunchAbandoned,      kAny,                                 S::Error,    true},
    {StatusEvent::ChildEnded,           kAny,                                 S::Stopped,  false},
    {StatusEvent::StopFinished,         kAny,                                 S::Stopped,  true},
    {StatusEvent::ProcedureFailed,      kAny,                                 S::Error,    false},
};

constexpr bool oneRowPerEventInOrder() {
  if (sizeof(kTable) / sizeof(kTable[0]) != kStatusEvents) return false;
  for (std::size_t i = 0; i < kStatusEvents; ++i) {
    if (kTable[i].event != static_cast<StatusEvent>(i)) return false;
  }
  return true;
}
static_assert(oneRowPerEventInOrder(), "every status event has exactly one row, in the order of the enum");

constexpr const StatusMove& row(StatusEvent event) { return kTable[static_cast<std::size_t>(event)]; }
}  // namespace status_moves

// The record's one writer (StatusRecord makes it its friend).
class StatusMachine {
 public:
  // Applies `event` under one hold of statusMu. The status before when the
  // move was made; nothing when the status was not one the event moves from
  // (a request refused: start while running or starting, stop while not running).
  static std::optional<ServiceStatus> apply(StatusRecord& record, StatusEvent event);

  // The one move outside the table: a request whose background task could
  // not be started puts back the status it found, unless a procedure has
  // changed it since.
  static void undo(StatusRecord& record, ServiceStatus requested, ServiceStatus before);

  // Dev mode for a new child: its readers may turn it on for `launch`,
  // until a stop (a row that ends dev mode) or the next launch.
  static void beginDevMode(StatusRecord& record, const Launch& launch);
  // A reader saw "DEV MODE": on, while `launch` is still the current one.
  static void devModeSeen(StatusRecord& record, const Launch& launch);
};

inline std::optional<ServiceStatus> applyStatusEvent(StatusRecord& record, StatusEvent event) {
  return StatusMachine::apply(record, event);
}
inline void undoStatusRequest(StatusRecord& record, ServiceStatus requested, ServiceStatus before) {
  StatusMachine::undo(record, requested, before);
}

}  // namespace garrowin
