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

const char* phaseText(ChildPhase p) {
  switch (p) {
    case ChildPhase::Down: return "down";
    case ChildPhase::Starting: return "starting";
    case ChildPhase::Up: return "up";
    case ChildPhase::Failed: return "failed";
  }
  return "failed";
}

ServiceStatus StatusRecord::getStatus() const {
  ReaderLock lock(statusMu);
  return shownStatus(phase_, request_);
}

ChildPhase StatusRecord::phase() const {
  ReaderLock lock(statusMu);
  return phase_;
}

StatusRecord::Parts StatusRecord::parts() const {
  ReaderLock lock(statusMu);
  return {phase_, request_, devMode.load(), devModeLaunch_};
}

std::optional<PendingRequest> StatusRecord::markRequest(StatusSet from, PendingRequest request) {
  PendingRequest before{};
  {
    WriterLock lock(statusMu);
    // The test is on the shown status, so a request already marked counts: phase Up with Stop
    // marked reads as Stopping, and a `from` of Running alone then refuses a second stop.
    if (!from.has(shownStatus(phase_, request_))) return std::nullopt;
    before = request_;
    request_ = request;
  }
  changes_.notify();
  return before;
}

void StatusRecord::unmarkRequest(PendingRequest request, PendingRequest before) {
  {
    WriterLock lock(statusMu);
    // A phase move or a later mark may have replaced the request meanwhile; putting `before` back
    // then would revive a superseded request.
    if (request_ != request) return;
    request_ = before;
  }
  changes_.notify();
}

std::optional<ChildPhase> StatusRecord::movePhase(PhaseSet from, ChildPhase to, bool endDevMode) {
  ChildPhase before{};
  {
    WriterLock lock(statusMu);
    before = phase_;
    if (!from.has(before)) return std::nullopt;
    phase_ = to;
    request_ = PendingRequest::None;
    if (endDevMode) {
      // Flag and number change under the exclusive hold, so setDevModeFor runs wholly before or
      // wholly after: either its true is overwritten here, or it finds 0 and sets nothing.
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
    // exchange returns the old value, so of several readers announcing at once only the one that
    // turned false into true notifies.
    if (launch.number != 0 && launch.number == devModeLaunch_) turnedOn = !devMode.exchange(true);
  }
  if (turnedOn) changes_.notify();
}

}  // namespace garrowin
