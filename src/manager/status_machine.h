// The supervision status machine, whole: which event moves the status from
// where to where. Every status change of the manager, and dev mode turning
// on and off, is one of these functions' doing; the record lets no one else
// write them, so the two tables below are all there is.
//
// The status has two writers, and each has its own part and its own table.
// The procedures, which hold procMu from their first move to their last,
// move the child's phase; no one else does, so each phase row starts from
// the phases a procedure can really find. The operator's requests, on the
// handlers' threads without procMu (a stop holds it for a whole grace
// period), only mark themselves over the phase; the next phase move
// supersedes the mark, as the procedure's move is the newer news. The
// status shown is shownStatus(phase, mark) (manager/status_record.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "manager/status_record.h"

namespace garrowin {

// The operator's requests (and the stop of a silent server, which is stopped
// as by the operator's stop). Refused: the request is answered with its refusal.
enum class RequestEvent {
  StartRequested,        // the operator's start
  StopRequested,         // the operator's stop of a running server
  StopOfWaitingRestart,  // the operator's stop while an automatic restart waits (keep it last)
};
inline constexpr std::size_t kRequestEvents = static_cast<std::size_t>(RequestEvent::StopOfWaitingRestart) + 1;

// The procedures' moves, under procMu. Refused: the supervisor's own fault.
enum class PhaseEvent {
  StartBegins,      // a start procedure begins
  FoundRunning,     // a start found its child still alive
  Launched,         // a start launched the child
  StartFailed,      // a start launched nothing (no program, leftovers, spawn failure)
  LaunchAbandoned,  // the child's readers or monitor could not be started: it was ended
  ChildEnded,       // the current child's monitor reported its end
  StopFinished,     // a stop procedure finished
  ProcedureFailed,  // a procedure ended by an exception (keep it last)
};
inline constexpr std::size_t kPhaseEvents = static_cast<std::size_t>(PhaseEvent::ProcedureFailed) + 1;
const char* eventText(PhaseEvent event);

struct RequestMove {
  RequestEvent event;
  StatusSet from;  // the statuses shown
  PendingRequest mark;
};

struct PhaseMove {
  PhaseEvent event;
  PhaseSet from;
  ChildPhase to;
  bool endsDevMode;  // dev mode off, and no reader of an earlier child may set it again
};

namespace status_moves {
using S = ServiceStatus;
using P = ChildPhase;
using R = PendingRequest;
// One row per event, in the order of its enum.
inline constexpr RequestMove kRequests[] = {
    // event                             from (shown)                                      mark
    {RequestEvent::StartRequested,       {S::Stopped, S::Stopping, S::Error},              R::Start},
    {RequestEvent::StopRequested,        {S::Running},                                     R::Stop},
    // Asked once the stop above was refused, but the waiting restart's
    // launch may have come in between, and its child is then stopped too.
    {RequestEvent::StopOfWaitingRestart, {S::Stopped, S::Starting, S::Running, S::Stopping, S::Error}, R::Stop},
};
// A procedure finds a phase some procedure left when it let procMu go: never
// Starting, which only a start procedure's own hold sees.
inline constexpr PhaseMove kPhases[] = {
    // event                       from                            to            dev mode off
    {PhaseEvent::StartBegins,      {P::Down, P::Up, P::Failed},    P::Starting,  false},
    {PhaseEvent::FoundRunning,     {P::Starting},                  P::Up,        false},
    {PhaseEvent::Launched,         {P::Starting},                  P::Up,        false},
    {PhaseEvent::StartFailed,      {P::Starting},                  P::Failed,    false},
    {PhaseEvent::LaunchAbandoned,  {P::Up},                        P::Failed,    true},
    {PhaseEvent::ChildEnded,       {P::Down, P::Up, P::Failed},    P::Down,      false},
    {PhaseEvent::StopFinished,     {P::Down, P::Up, P::Failed},    P::Down,      true},
    // An exception may end any procedure at any point, a start's too.
    {PhaseEvent::ProcedureFailed,  {P::Down, P::Starting, P::Up, P::Failed}, P::Failed, false},
};

template <class Row, std::size_t N>
constexpr bool oneRowPerEventInOrder(const Row (&table)[N], std::size_t events) {
  if (N != events) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(table[i].event) != i) return false;
  }
  return true;
}
static_assert(oneRowPerEventInOrder(kRequests, kRequestEvents), "every request has exactly one row, in order");
static_assert(oneRowPerEventInOrder(kPhases, kPhaseEvents), "every phase event has exactly one row, in order");

constexpr const RequestMove& row(RequestEvent event) { return kRequests[static_cast<std::size_t>(event)]; }
constexpr const PhaseMove& row(PhaseEvent event) { return kPhases[static_cast<std::size_t>(event)]; }
}  // namespace status_moves

// The record's one writer (StatusRecord makes it its friend).
class StatusMachine {
 public:
  // Marks the request under one hold of statusMu. The mark it replaced; nothing
  // when the status shown was not one the request moves from (a start while
  // running or starting, a stop while not running).
  static std::optional<PendingRequest> request(StatusRecord& record, RequestEvent event);

  // A request whose background task could not be started puts back the mark
  // it replaced, unless a procedure has moved the phase since.
  static void undo(StatusRecord& record, RequestEvent event, PendingRequest before);

  // Applies a procedure's move under one hold of statusMu. The phase before;
  // nothing, and no change, when the phase is not one the event moves from.
  [[nodiscard]] static std::optional<ChildPhase> apply(StatusRecord& record, PhaseEvent event);

  // Dev mode for a new child: its readers may turn it on for `launch`,
  // until a stop (a row that ends dev mode) or the next launch.
  static void beginDevMode(StatusRecord& record, const Launch& launch);
  // A reader saw "DEV MODE": on, while `launch` is still the current one.
  static void devModeSeen(StatusRecord& record, const Launch& launch);
  // The record as the last image of the manager left it, before anything
  // of this one moves it.
  static void restore(StatusRecord& record, const StatusRecord::Parts& parts);
};

}  // namespace garrowin
