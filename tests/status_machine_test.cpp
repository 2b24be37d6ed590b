// The status machine alone, with no process: every event from every
// status either moves the status (and pokes the change notice once) or is
// refused (and changes nothing), and dev mode ends where a stop ends it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/status_record.h"
#include "supervisor/status_machine.h"
#include "support/status_support.h"

namespace {

using garrowin::ServiceStatus;
using garrowin::StatusEvent;
using garrowin::StatusMachine;
using garrowin::StatusRecord;
using garrowin::StatusRecordProbe;
using S = ServiceStatus;

const std::vector<ServiceStatus> kStatuses = {S::Stopped, S::Starting, S::Running, S::Stopping, S::Error};

// What the operator sees each event do: where it leads, the statuses it is
// refused from, and whether the dev-mode badge goes with it.
struct Case {
  const char* name;
  StatusEvent event;
  ServiceStatus to;
  std::vector<ServiceStatus> refusedFrom;
  bool endsDevMode;
};

const std::vector<Case> kCases = {
    {"a start request", StatusEvent::StartRequested, S::Starting, {S::Starting, S::Running}, false},
    {"a stop request", StatusEvent::StopRequested, S::Stopping, {S::Stopped, S::Starting, S::Stopping, S::Error},
     false},
    {"a stop while a restart waits", StatusEvent::StopOfWaitingRestart, S::Stopping, {}, false},
    {"a restart's start", StatusEvent::StartBegins, S::Starting, {}, false},
    {"a start that found its child", StatusEvent::FoundRunning, S::Running, {}, false},
    {"a launch", StatusEvent::Launched, S::Running, {}, false},
    {"a start that launched nothing", StatusEvent::StartFailed, S::Error, {}, false},
    {"a launch without its watchers", StatusEvent::LaunchAbandoned, S::Error, {}, true},
    {"the child's end", StatusEvent::ChildEnded, S::Stopped, {}, false},
    {"a stop's end", StatusEvent::StopFinished, S::Stopped, {}, true},
    {"a failed procedure", StatusEvent::ProcedureFailed, S::Error, {}, false},
};

bool refused(const Case& c, ServiceStatus from) {
  for (ServiceStatus s : c.refusedFrom) {
    if (s == from) return true;
  }
  return false;
}

TEST(StatusMachine, EveryEventFromEveryStatusMovesOrIsRefused) {
  ASSERT_EQ(kCases.size(), garrowin::kStatusEvents) << "a case for every event";
  for (const Case& c : kCases) {
    for (ServiceStatus from : kStatuses) {
      const std::string where = std::string(c.name) + " from " + garrowin::statusText(from);
      StatusRecord record;
      StatusRecordProbe::setStatus(record, from);
      // A reader of the current child has turned dev mode on.
      const garrowin::Launch launch = garrowin::devModeLaunch(record);
      StatusMachine::devModeSeen(record, launch);
      ASSERT_TRUE(record.devModeOn()) << where;
      const std::uint64_t seen = record.changes().version();

      const auto before = StatusMachine::apply(record, c.event);

      if (refused(c, from)) {
        EXPECT_FALSE(before) << where;
        EXPECT_EQ(record.getStatus(), from) << where;
        EXPECT_EQ(record.changes().version(), seen) << where << ": nothing to tell";
        EXPECT_TRUE(record.devModeOn()) << where;
        continue;
      }
      ASSERT_TRUE(before) << where;
      EXPECT_EQ(*before, from) << where;
      EXPECT_EQ(record.getStatus(), c.to) << where;
      EXPECT_GT(record.changes().version(), seen) << where << ": the move is told";
      EXPECT_EQ(record.devModeOn(), !c.endsDevMode) << where;
      // That child's readers can bring the badge back only if no stop ended it.
      StatusMachine::devModeSeen(record, launch);
      EXPECT_EQ(record.devModeOn(), !c.endsDevMode) << where << ": a late line of the same child";
    }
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
// while its own move is still the status.
TEST(StatusMachine, UndoPutsBackOnlyItsOwnMove) {
  struct UndoCase {
    const char* name;
    ServiceStatus requested, before, now, after;
  };
  const UndoCase cases[] = {
      {"a start put back", S::Starting, S::Error, S::Starting, S::Error},
      {"a stop put back", S::Stopping, S::Running, S::Stopping, S::Running},
      {"a stop of a waiting restart put back", S::Stopping, S::Stopped, S::Stopping, S::Stopped},
      {"a procedure moved it since", S::Starting, S::Stopped, S::Running, S::Running},
  };
  for (const UndoCase& c : cases) {
    StatusRecord record;
    StatusRecordProbe::setStatus(record, c.now);
    StatusMachine::undo(record, c.requested, c.before);
    EXPECT_EQ(record.getStatus(), c.after) << c.name;
  }
}

}  // namespace
