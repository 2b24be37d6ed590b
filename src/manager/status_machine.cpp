#include "manager/status_machine.h"

namespace garrowin {

const char* eventText(PhaseEvent event) {
  switch (event) {
    case PhaseEvent::StartBegins: return "StartBegins";
    case PhaseEvent::FoundRunning: return "FoundRunning";
    case PhaseEvent::Launched: return "Launched";
    case PhaseEvent::StartFailed: return "StartFailed";
    case PhaseEvent::LaunchAbandoned: return "LaunchAbandoned";
    case PhaseEvent::ChildEnded: return "ChildEnded";
    case PhaseEvent::StopFinished: return "StopFinished";
    case PhaseEvent::ProcedureFailed: break;
  }
  return "ProcedureFailed";
}

std::optional<PendingRequest> StatusMachine::request(StatusRecord& record, RequestEvent event) {
  const RequestMove& m = status_moves::row(event);
  return record.markRequest(m.from, m.mark);
}

void StatusMachine::undo(StatusRecord& record, RequestEvent event, PendingRequest before) {
  record.unmarkRequest(status_moves::row(event).mark, before);
}

std::optional<ChildPhase> StatusMachine::apply(StatusRecord& record, PhaseEvent event) {
  const PhaseMove& m = status_moves::row(event);
  return record.movePhase(m.from, m.to, m.endsDevMode);
}

void StatusMachine::beginDevMode(StatusRecord& record, const Launch& launch) { record.startDevModeLaunch(launch); }

void StatusMachine::devModeSeen(StatusRecord& record, const Launch& launch) { record.setDevModeFor(launch); }

void StatusMachine::restore(StatusRecord& record, const StatusRecord::Parts& parts) {
  {
    WriterLock lock(record.statusMu);
    record.phase_ = parts.phase;
    record.request_ = parts.request;
    record.devModeLaunch_ = parts.devModeLaunch;
    record.devMode.store(parts.devMode);
  }
  record.changes().notify();
}

}  // namespace garrowin
