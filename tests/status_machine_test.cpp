// The status machine alone, with no process: every event from every state
// (each phase of the child, under each request's mark) either moves the
// status (and pokes the change notice once) or is refused (and changes
// nothing), and dev mode ends where a stop ends it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "manager/status_record.h"
#include "manager/status_machine.h"
#include "support/status_support.h"

namespace {

using garrowin::ChildPhase;
using garrowin::PendingRequest;
using garrowin::PhaseEvent;
using garrowin::RequestEvent;
using garrowin::ServiceStatus;
using garrowin::StatusMachine;
using garrowin::StatusRecord;
using garrowin::StatusRecordProbe;
using S = ServiceStatus;
using P = ChildPhase;
using R = PendingRequest;

const std::vector<ChildPhase> kPhases = {P::Down, P::Starting, P::Up, P::Failed};
const std::vector<PendingRequest> kMarks = {R::None, R::Start, R::Stop};

const char* markText(PendingRequest r) {
  switch (r) {
    case R::None: return "no request";
    case R::Start: return "a start";
    case R::Stop: return "a stop";
  }
  return "?";
}

template <class T>
bool among(const std::vector<T>& set, T value) {
  for (T s : set) {
    if (s == value) return true;
  }
  return false;
}

// A record in the state, with dev mode on as a reader of the current child
// has turned it.
struct Fixture {
  StatusRecord record;
  garrowin::Launch launch;
  std::uint64_t seen = 0;
  Fixture(ChildPhase phase, PendingRequest mark) {
    StatusRecordProbe::setState(record, phase, mark);
    launch = garrowin::devModeLaunch(record);
    StatusMachine::devModeSeen(record, launch);
    seen = record.changes().version();
  }
};

// Runs `body` on a fresh record in every state, with its place for messages.
template <class Body>
void forEveryState(const char* name, Body body) {
  for (ChildPhase phase : kPhases) {
    for (PendingRequest mark : kMarks) {
      const std::string at = std::string(name) + " from " + garrowin::phaseText(phase) + " under " + markText(mark);
      Fixture f(phase, mark);
      body(f, phase, mark, f.record.getStatus(), at);
    }
  }
}

// The operator's requests: accepted while the status shows one of `from`,
// then the status shows `shows` whatever the phase; refused otherwise.
struct RequestCase {
  const char* name;
  RequestEvent event;
  std::vector<ServiceStatus> from;
  ServiceStatus shows;
};

const std::vector<RequestCase> kRequestCases = {
    {"a start request", RequestEvent::StartRequested, {S::Stopped, S::Stopping, S::Error}, S::Starting},
    {"a stop request", RequestEvent::StopRequested, {S::Running}, S::Stopping},
    {"a stop while a restart waits", RequestEvent::StopOfWaitingRestart,
     {S::Stopped, S::Starting, S::Running, S::Stopping, S::Error}, S::Stopping},
};

TEST(StatusMachine, EveryRequestFromEveryStateIsMarkedOrRefused) {
  ASSERT_EQ(kRequestCases.size(), garrowin::kRequestEvents) << "a case for every request";
  for (const RequestCase& c : kRequestCases) {
    forEveryState(c.name, [&](Fixture& f, ChildPhase phase, PendingRequest mark, ServiceStatus shown,
                              const std::string& at) {
      const auto before = StatusMachine::request(f.record, c.event);

      EXPECT_EQ(f.record.phase(), phase) << at << ": a request never moves the phase";
      EXPECT_TRUE(f.record.devModeOn()) << at;
      if (!among(c.from, shown)) {
        EXPECT_FALSE(before) << at;
        EXPECT_EQ(f.record.getStatus(), shown) << at;
        EXPECT_EQ(f.record.changes().version(), f.seen) << at << ": nothing to tell";
        return;
      }
      ASSERT_TRUE(before) << at;
      EXPECT_EQ(*before, mark) << at;
      EXPECT_EQ(f.record.getStatus(), c.shows) << at;
      EXPECT_GT(f.record.changes().version(), f.seen) << at << ": the move is told";
    });
  }
}

// The procedures' moves: allowed from the phases in `from` (under any mark,
// which the move supersedes), then the status shows `shows`.
struct PhaseCase {
  const char* name;
  PhaseEvent event;
  std::vector<ChildPhase> from;
  ServiceStatus shows;
  bool endsDevMode;
};

const std::vector<PhaseCase> kPhaseCases = {
    {"a start's beginning", PhaseEvent::StartBegins, {P::Down, P::Up, P::Failed}, S::Starting, false},
    {"a start that found its child", PhaseEvent::FoundRunning, {P::Starting}, S::Running, false},
    {"a launch", PhaseEvent::Launched, {P::Starting}, S::Running, false},
    {"a start that launched nothing", PhaseEvent::StartFailed, {P::Starting}, S::Error, false},
    {"a launch without its watchers", PhaseEvent::LaunchAbandoned, {P::Up}, S::Error, true},
    {"the child's end", PhaseEvent::ChildEnded, {P::Down, P::Up, P::Failed}, S::Stopped, false},
    {"a stop's end", PhaseEvent::StopFinished, {P::Down, P::Up, P::Failed}, S::Stopped, true},
    {"a failed procedure", PhaseEvent::ProcedureFailed, {P::Down, P::Starting, P::Up, P::Failed}, S::Error, false},
};

TEST(StatusMachine, EveryProcedureMoveFromEveryStateMovesOrIsRefused) {
  ASSERT_EQ(kPhaseCases.size(), garrowin::kPhaseEvents) << "a case for every phase event";
  for (const PhaseCase& c : kPhaseCases) {
    forEveryState(c.name, [&](Fixture& f, ChildPhase phase, PendingRequest mark, ServiceStatus shown,
                              const std::string& at) {
      const auto before = StatusMachine::apply(f.record, c.event);

      if (!among(c.from, phase)) {
        EXPECT_FALSE(before) << at;
        EXPECT_EQ(f.record.phase(), phase) << at;
        EXPECT_EQ(f.record.getStatus(), shown) << at;
        EXPECT_EQ(f.record.changes().version(), f.seen) << at << ": nothing to tell";
        EXPECT_TRUE(f.record.devModeOn()) << at;
        return;
      }
      ASSERT_TRUE(before) << at;
      EXPECT_EQ(*before, phase) << at;
      EXPECT_EQ(f.record.getStatus(), c.shows) << at << ": the procedure's news, over any request";
      EXPECT_GT(f.record.changes().version(), f.seen) << at << ": the move is told";
      EXPECT_EQ(f.record.devModeOn(), !c.endsDevMode) << at;
      // That child's readers can bring the badge back only if no stop ended it.
      StatusMachine::devModeSeen(f.record, f.launch);
      EXPECT_EQ(f.record.devModeOn(), !c.endsDevMode) << at << ": a late line of the same child";
    });
  }
}

TEST(StatusMachine, AReaderOfAnEarlierChildNeverSetsDevMode) {
  StatusRecord record;
  const garrowin::Launch first = garrowin::devModeLaunch(record, 1);
  garrowin::devModeLaunch(record, 2);  // the next child
  StatusMachine::devModeSeen(record, first);
  EXPECT_FALSE(record.devModeOn());
}

// A request whose task could not start puts back what it found, but only
// while its own mark is still there.
TEST(StatusMachine, UndoPutsBackOnlyItsOwnMove) {
  struct UndoCase {
    const char* name;
    ServiceStatus found;
    RequestEvent event;
    std::optional<PhaseEvent> since;  // a procedure's move after the request's
    ServiceStatus after;
  };
  const UndoCase cases[] = {
      {"a start put back", S::Error, RequestEvent::StartRequested, std::nullopt, S::Error},
      {"a start during a stop put back", S::Stopping, RequestEvent::StartRequested, std::nullopt, S::Stopping},
      {"a stop put back", S::Running, RequestEvent::StopRequested, std::nullopt, S::Running},
      {"a stop of a waiting restart put back", S::Starting, RequestEvent::StopOfWaitingRestart, std::nullopt,
       S::Starting},
      {"a procedure moved it since", S::Stopped, RequestEvent::StartRequested, PhaseEvent::StartBegins,
       S::Starting},
      {"a stop's end came since", S::Running, RequestEvent::StopRequested, PhaseEvent::StopFinished, S::Stopped},
  };
  for (const UndoCase& c : cases) {
    StatusRecord record;
    StatusRecordProbe::setStatus(record, c.found);
    const auto before = StatusMachine::request(record, c.event);
    ASSERT_TRUE(before) << c.name;
    if (c.since) {
      ASSERT_TRUE(StatusMachine::apply(record, *c.since)) << c.name;
    }
    StatusMachine::undo(record, c.event, *before);
    EXPECT_EQ(record.getStatus(), c.after) << c.name;
  }
}

}  // namespace
