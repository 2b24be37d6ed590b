// The supervision status and the dev-mode flag, as the record holds them.
// Both are written only by the supervisor's status machine
// (supervisor/status_machine.h), its friend; everyone may read them.
//
// statusMu is taken only inside these functions, never together with the
// log's lock, and may be taken while procMu is held.
//
// Every move of the status, and dev mode turning on, pokes changes() once
// statusMu has been released; so do the other owners of what event streams
// send, which reach the notice through the record.
#pragma once
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "manager/change_notice.h"
#include "manager/launch.h"
#include "platform/clock.h"
#include "platform/mutex.h"

namespace garrowin {

enum class ServiceStatus { Stopped, Starting, Running, Stopping, Error };

// "stopped", "starting", "running", "stopping" or "error".
const char* statusText(ServiceStatus s);

// A set of statuses, for the moves that are allowed only from some of them.
class StatusSet {
 public:
  constexpr StatusSet(std::initializer_list<ServiceStatus> members) {
    for (ServiceStatus s : members) bits_ |= bit(s);
  }
  static constexpr StatusSet any() {
    return {ServiceStatus::Stopped, ServiceStatus::Starting, ServiceStatus::Running, ServiceStatus::Stopping,
            ServiceStatus::Error};
  }
  constexpr bool has(ServiceStatus s) const { return (bits_ & bit(s)) != 0; }

 private:
  static constexpr unsigned bit(ServiceStatus s) { return 1u << static_cast<unsigned>(s); }
  unsigned bits_ = 0;
};

class StatusMachine;
class StatusRecordProbe;

class StatusRecord {
 public:
  explicit StatusRecord(platform::Clock& clock = platform::systemClock()) : changes_(clock) {}

  ServiceStatus getStatus() const;
  // Whether the current child announced its development mode; no lock.
  bool devModeOn() const { return devMode.load(); }

  mutable SharedMutex statusMu;

  // What event streams wait on (see change_notice.h).
  ChangeNotice& changes() { return changes_; }

 private:
  friend class StatusMachine;      // the one writer
  friend class StatusRecordProbe;  // the tests' way to set a status

  // Under one hold of statusMu: when the status is in `from`, sets `to` (and
  // with `endDevMode` turns dev mode off for good for every earlier launch)
  // and returns the status before; otherwise changes nothing.
  std::optional<ServiceStatus> moveStatus(StatusSet from, ServiceStatus to, bool endDevMode = false);

  // For a new child: its readers may set devMode with its launch.
  void startDevModeLaunch(const Launch& launch);
  // Sets devMode, if `launch` is still the current one (its child is the
  // current child and has not been stopped).
  void setDevModeFor(const Launch& launch);

  std::atomic<bool> devMode{false};
  ChangeNotice changes_;
  ServiceStatus status_ GW_GUARDED_BY(statusMu) = ServiceStatus::Stopped;
  // Which child's readers may set devMode: its launch's number, set when it
  // starts and cleared by every stop, so that a stopped child's last lines
  // never set the flag after the stop has cleared it (0: no launch's).
  std::uint64_t devModeLaunch_ GW_GUARDED_BY(statusMu) = 0;
};

}  // namespace garrowin
