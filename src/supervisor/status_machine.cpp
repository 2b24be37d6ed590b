#include "supervisor/status_machine.h"

namespace garrowin {

std::optional<ServiceStatus> applyStatusEvent(StatusRecord& record, StatusEvent event) {
  for (const StatusMove& m : status_moves::kTable) {
    if (m.event == event) return record.moveStatus(m.from, m.to, m.endsDevMode);
  }
  return std::nullopt;  // every event has its row; kept for the compiler
}

void undoStatusRequest(StatusRecord& record, ServiceStatus requested, ServiceStatus before) {
  record.moveStatus({requested}, before);
}

}  // namespace garrowin
