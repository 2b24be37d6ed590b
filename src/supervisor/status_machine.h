// The supervision status machine, whole: which event moves the status from
// where to where. Every status change of the manager is one of these events,
// applied through applyStatusEvent, so the table below is all there is.
#pragma once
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
  ProcedureFailed,       // a procedure ended by an exception
};

struct StatusMove {
  StatusEvent event;
  StatusSet from;
  ServiceStatus to;
  bool endsDevMode;  // dev mode off, and no reader of an earlier child may set it again
};

namespace status_moves {
using S = ServiceStatus;
inline constexpr StatusMove kTable[] = {
    // event                          from                                   to           dev mode off
    {StatusEvent::StartRequested,       {S::Stopped, S::Stopping, S::Error},  S::Starting, false},
    {StatusEvent::StopRequested,        {S::Running},                         S::Stopping, false},
    {StatusEvent::StopOfWaitingRestart, StatusSet::any(),                     S::Stopping, false},
    {StatusEvent::StartBegins,          StatusSet::any(),                     S::Starting, false},
    {StatusEvent::FoundRunning,         StatusSet::any(),                     S::Running,  false},
    {StatusEvent::Launched,             StatusSet::any(),                     S::Running,  false},
    {StatusEvent::StartFailed,          StatusSet::any(),                     S::Error,    false},
    {StatusEvent::LaunchAbandoned,      StatusSet::any(),                     S::Error,    true},
    {StatusEvent::ChildEnded,           StatusSet::any(),                     S::Stopped,  false},
    {StatusEvent::StopFinished,         StatusSet::any(),                     S::Stopped,  true},
    {StatusEvent::ProcedureFailed,      StatusSet::any(),                     S::Error,    false},
};
}  // namespace status_moves

// Applies `event` under one hold of statusMu. The status before when the
// move was made; nothing when the status was not one the event moves from
// (a request refused: start while running or starting, stop while not running).
std::optional<ServiceStatus> applyStatusEvent(StatusRecord& record, StatusEvent event);

// The one move outside the table: a request whose background task could not
// be started puts back the status it found, unless a procedure has changed
// it since.
void undoStatusRequest(StatusRecord& record, ServiceStatus requested, ServiceStatus before);

}  // namespace garrowin
