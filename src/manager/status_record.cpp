#include "manager/status_record.h"

namespace garrowin {

const char* statusText(ServiceStatus s) {
  switch (s) {
    case ServiceStatus::Stopped: return "stopped";
    case ServiceStatus::Starting: return "starting";
    case ServiceStatus::Running: return "running";
    case ServiceStatus::Stopping: return "stopping";
    case ServiceStatus::Error: return "error";
  }
  return "error";
}

ServiceStatus StatusRecord::getStatus() const {
  ReaderLock lock(statusMu);
  return status_;
}

std::optional<ServiceStatus> StatusRecord::moveStatus(StatusSet from, ServiceStatus to, bool endDevMode) {
  ServiceStatus before{};
  {
    WriterLock lock(statusMu);
    before = status_;
    if (!from.has(before)) return std::nullopt;
    status_ = to;
    if (endDevMode) {
      devMode.store(false);
      devModeLaunch_ = 0;
    }
  }
  changes_.notify();
  return before;
}

void StatusRecord::startDevModeLaunch(const Launch& launch) {
  WriterLock lock(statusMu);
  devModeLaunch_ = launch.number;
}

void StatusRecord::setDevModeFor(const Launch& launch) {
  // Shared is enough: the number only changes under the exclusive hold.
  bool turnedOn = false;
  {
    ReaderLock lock(statusMu);
    if (launch.number != 0 && launch.number == devModeLaunch_) turnedOn = !devMode.exchange(true);
  }
  if (turnedOn) changes_.notify();
}

}  // namespace garrowin
