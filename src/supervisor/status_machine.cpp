/*
 * Looks up the event's row and hands its starting statuses, target and dev mode flag to the
 * record, which makes the move or refuses it; the other functions go to the record without the
 * table.
 */
#include "supervisor/status_machine.h"

namespace garrowin {

std::optional<ServiceStatus> StatusMachine::apply(StatusRecord& record, StatusEvent event) {
  const StatusMove& m = status_moves::row(event);
  return record.moveStatus(m.from, m.to, m.endsDevMode);
}

void StatusMachine::undo(StatusRecord& record, ServiceStatus requested, ServiceStatus before) {
  record.moveStatus({requested}, before);
}

void StatusMachine::beginDevMode(StatusRecord& record, const Launch& launch) { record.startDevModeLaunch(launch); }

void StatusMachine::devModeSeen(StatusRecord& record, const Launch& launch) { record.setDevModeFor(launch); }

}  // namespace garrowin
