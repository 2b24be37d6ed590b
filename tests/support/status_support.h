// The tests' way to put the status record where a case starts from: the
// record lets only the status machine write it, and a test that is not
// about the machine should not have to drive it there.
#pragma once
#include "manager/status_record.h"

namespace garrowin {

class StatusRecordProbe {
 public:
  static void setStatus(StatusRecord& record, ServiceStatus status) {
    record.moveStatus(StatusSet::any(), status);
  }
  static void setDevMode(StatusRecord& record, bool on) { record.devMode.store(on); }
  static std::uint64_t beginDevMode(StatusRecord& record) { return record.startDevModeLaunch(); }
};

}  // namespace garrowin
