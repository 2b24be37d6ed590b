// The tests' way to put the status record where a case starts from: the
// record lets only the status machine write it, and a test that is not
// about the machine should not have to drive it there.
#pragma once
#include "manager/launch.h"
#include "manager/status_record.h"
#include "manager/status_machine.h"

namespace garrowin {

class StatusRecordProbe {
 public:
  // Where the status shows `status` as the machine itself leaves it: a
  // request's mark over the phase it is accepted from, or a phase alone.
  static void setStatus(StatusRecord& record, ServiceStatus status) {
    switch (status) {
      case ServiceStatus::Stopped: return setState(record, ChildPhase::Down, PendingRequest::None);
      case ServiceStatus::Starting: return setState(record, ChildPhase::Down, PendingRequest::Start);
      case ServiceStatus::Running: return setState(record, ChildPhase::Up, PendingRequest::None);
      case ServiceStatus::Stopping: return setState(record, ChildPhase::Up, PendingRequest::Stop);
      case ServiceStatus::Error: return setState(record, ChildPhase::Failed, PendingRequest::None);
    }
  }
  static void setState(StatusRecord& record, ChildPhase phase, PendingRequest request) {
    {
      WriterLock lock(record.statusMu);
      record.phase_ = phase;
      record.request_ = request;
    }
    record.changes().notify();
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
