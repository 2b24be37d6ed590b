// The supervision status and the dev-mode flag, as the record holds them.
// Both are written only by the supervisor's status machine
// (manager/status_machine.h), its friend; everyone may read them.
//
// The status has two writers, and the record keeps one part for each: the
// child's phase, which only the supervisor's procedures move (under its
// procMu), and the operator's request, which the requests mark on the
// handlers' threads without procMu and the next phase move supersedes. The
// status shown is a function of the two (shownStatus).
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

// Where the procedures have left the child: no child running (Down), a start
// procedure under way (Starting, only while it holds procMu), a child
// launched (Up), or the last procedure failed (Failed).
enum class ChildPhase { Down, Starting, Up, Failed };
const char* phaseText(ChildPhase p);

// The operator's request, shown over the phase until a procedure moves it.
enum class PendingRequest { None, Start, Stop };

constexpr ServiceStatus shownStatus(ChildPhase phase, PendingRequest request) {
  if (request == PendingRequest::Start) return ServiceStatus::Starting;
  if (request == PendingRequest::Stop) return ServiceStatus::Stopping;
  switch (phase) {
    case ChildPhase::Down: return ServiceStatus::Stopped;
    case ChildPhase::Starting: return ServiceStatus::Starting;
    case ChildPhase::Up: return ServiceStatus::Running;
    case ChildPhase::Failed: break;
  }
  return ServiceStatus::Error;
}

// A set of an enum's values, for the moves that are allowed only from some of them.
template <class E>
class EnumSet {
 public:
  constexpr EnumSet(std::initializer_list<E> members) {
    for (E s : members) bits_ |= bit(s);
  }
  constexpr bool has(E s) const { return (bits_ & bit(s)) != 0; }

 private:
  static constexpr unsigned bit(E s) { return 1u << static_cast<unsigned>(s); }
  unsigned bits_ = 0;
};
using StatusSet = EnumSet<ServiceStatus>;
using PhaseSet = EnumSet<ChildPhase>;

class StatusMachine;
class StatusRecordProbe;

class StatusRecord {
 public:
  explicit StatusRecord(platform::Clock& clock = platform::systemClock()) : changes_(clock) {}

  ServiceStatus getStatus() const;
  ChildPhase phase() const;
  // Whether the current child announced its development mode; no lock.
  bool devModeOn() const { return devMode.load(); }
  // The whole record under one hold of statusMu, for the supervision's image.
  struct Parts {
    ChildPhase phase = ChildPhase::Down;
    PendingRequest request = PendingRequest::None;
    bool devMode = false;
    std::uint64_t devModeLaunch = 0;
    bool operator==(const Parts&) const = default;
  };
  Parts parts() const;

  mutable SharedMutex statusMu;

  // What event streams wait on (see change_notice.h).
  ChangeNotice& changes() { return changes_; }

 private:
  friend class StatusMachine;      // the one writer
  friend class StatusRecordProbe;  // the tests' way to set a status

  // Under one hold of statusMu: when the shown status is in `from`, marks
  // `request` and returns the request it replaced; otherwise changes nothing.
  std::optional<PendingRequest> markRequest(StatusSet from, PendingRequest request);
  // Puts `before` back while `request` is still the mark.
  void unmarkRequest(PendingRequest request, PendingRequest before);
  // Under one hold of statusMu: when the phase is in `from`, sets `to`,
  // clears the request (and with `endDevMode` turns dev mode off for good
  // for every earlier launch) and returns the phase before; otherwise
  // changes nothing.
  std::optional<ChildPhase> movePhase(PhaseSet from, ChildPhase to, bool endDevMode);

  // For a new child: its readers may set devMode with its launch.
  void startDevModeLaunch(const Launch& launch);
  // Sets devMode, if `launch` is still the current one (its child is the
  // current child and has not been stopped).
  void setDevModeFor(const Launch& launch);

  std::atomic<bool> devMode{false};
  ChangeNotice changes_;
  ChildPhase phase_ GW_GUARDED_BY(statusMu) = ChildPhase::Down;
  PendingRequest request_ GW_GUARDED_BY(statusMu) = PendingRequest::None;
  // Which child's readers may set devMode: its launch's number, set when it
  // starts and cleared by every stop, so that a stopped child's last lines
  // never set the flag after the stop has cleared it (0: no launch's).
  std::uint64_t devModeLaunch_ GW_GUARDED_BY(statusMu) = 0;
};

}  // namespace garrowin
