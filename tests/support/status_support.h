// The tests' way to put the status record where a case starts from: the
// record lets only the status machine write it, and a test that is not
// about the machine should not have to drive it there.
#pragma once
#include "manager/launch.h"
#include "manager/status_record.h"
#include "supervisor/status_machine.h"

namespace garrowin {

class StatusRecordProbe {
 public:
  static void setStatus(StatusRecord& record, ServiceStatus status) {
    record.moveStatus(StatusSet::any(), status);
  }
  static void setDevMode(StatusRecord& record, bool on) { record.devMode.store(on); }
};

// Launch `number`, begun for dev mode as a start begins it.
inline Launch devModeLaunch(StatusRecord& record, std::uint64_t number = 1) {
  Launch launch;
  launch.number = number;
  StatusMachine::beginDevMode(record, launch);
  return launch;
}

}  // namespace garrowin
