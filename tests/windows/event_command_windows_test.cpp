// The event command on Windows: cmd.exe /c runs it with the event's
// variables, its output reaches the log with the prefix, a failure is
// logged with its status, and one still running at the 30 s limit (on a
// clock the test moves) is ended with its whole job.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "manager/gui.h"
#include "platform/files.h"
#include "platform/windows/text.h"
#include "supervisor/event_command.h"
#include "support/manual_clock.h"
#include "windows/windows_test_support.h"

namespace garrowin {
namespace {

using Kind = SupervisionEvent::Kind;
using windows_testing::childPath;
using windows_testing::ownDir;
using windows_testing::processAlive;
using windows_testing::readText;
using windows_testing::waitFor;

// Runs commands through an EventCommand and checks what reaches the log, the hub's counts and the
// command's own files. Each test first calls run, which builds and starts the runner over the
// fixture's hub and log, and then tell, which passes an event to both through logEvent. The
// command ends in its own time, so a test waits with finished until the hub has counted it before
// it checks the outcome. The runner exists only after run, and TearDown drops it before the hub
// and the log go.
class WindowsEventCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = platform::joinPath(ownDir(), "events-" + std::to_string(::GetCurrentProcessId()));
    ::CreateDirectoryW(platform::windows::widen(dir).c_str(), nullptr);
  }
  void TearDown() override {
    // A command that still runs may hold a file in the directory open, so the runner goes before
    // the directory is removed.
    runner.reset();
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(platform::windows::widen(dir)), ignored);
  }
  void run(const std::string& command, platform::Clock& clock = platform::systemClock()) {
    runner = std::make_unique<EventCommand>(events, *gui, clock, command, "http://127.0.0.1:9191");
    ASSERT_TRUE(runner->start().ok());
  }
  void tell(Kind kind, ServiceStatus status, int pid, const std::string& exit, const std::string& line) {
    logEvent(*gui, &events, line, kind, status, pid, exit);
  }
  bool logHas(const std::string& text) {
    std::vector<std::string> lines;
    // The lines are copied out inside the callback, so the search below works on strings of its
    // own.
    gui->readLogs([&](const LogBuffer& log) { lines = log.snapshot(); });
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  // Counts every outcome since the hub was made, so a failed or timed-out command ends the wait as
  // well, and the test tells them apart by the count it expects.
  bool finished(std::uint64_t n) {
    return waitFor([&] {
      const EventHub::Counts c = events.counts();
      return c.ok + c.failed + c.timedOut >= n;
    });
  }

  std::string dir;
  // The hub is initialised from *gui, so gui must be declared before it; destruction runs the
  // other way, with gui last.
  std::unique_ptr<GUI> gui = NewGUI();
  EventHub events{*gui, gui->changes()};  // as the manager builds it beside the record
  std::unique_ptr<EventCommand> runner;
};

TEST_F(WindowsEventCommand, CmdGetsTheFactsOfEachEventInOrder) {
  const std::string record = platform::joinPath(dir, "events.txt");
  // The >> appends, so the file shows both events in the order they ran; the quotes keep a path
  // with spaces whole.
  run("echo %GARROWIN_EVENT%;%GARROWIN_STATUS%;%GARROWIN_PID%;%GARROWIN_EXIT%;%GARROWIN_MESSAGE%;%GARROWIN_PANEL%>>\"" +
      record + "\"");
  tell(Kind::Started, ServiceStatus::Running, 4242, "", "Server started (PID: 4242)");
  tell(Kind::Crashed, ServiceStatus::Stopped, 4242, "exit status 3", "Server exited with error: exit status 3");
  ASSERT_TRUE(finished(2));
  EXPECT_EQ(events.counts().ok, 2u);
  // An empty variable is undefined for cmd.exe, which then leaves its name.
  EXPECT_EQ(readText(record),
            "started;running;4242;%GARROWIN_EXIT%;Server started (PID: 4242);http://127.0.0.1:9191\r\n"
            "crashed;stopped;4242;exit status 3;Server exited with error: exit status 3;http://127.0.0.1:9191\r\n");
  // The variables belong to the command's environment, not to that of the test process.
  EXPECT_EQ(std::getenv("GARROWIN_EVENT"), nullptr);
}

TEST_F(WindowsEventCommand, OutputGoesIntoTheLogAndAFailureWithItsStatus) {
  // 1>&2 sends the second echo to standard error, so both streams are checked for the prefix.
  run("echo told %GARROWIN_EVENT%& echo oops 1>&2& exit /b 3");
  tell(Kind::NotAnswering, ServiceStatus::Running, 7, "", "Server's web interface is not answering (port 8080)");
  ASSERT_TRUE(finished(1));
  EXPECT_TRUE(logHas("[on-event] told not_answering"));
  EXPECT_TRUE(logHas("[on-event] oops"));
  EXPECT_TRUE(logHas("Event command (not_answering) failed: exit status 3"));
  EXPECT_EQ(events.counts().failed, 1u);
}

TEST_F(WindowsEventCommand, ACommandStillRunningAtThe30sLimitIsEndedWithItsJob) {
  testing_support::ManualClock clock;
  const std::string pidfile = platform::joinPath(dir, "child.pid");
  run("\"" + childPath() + "\" pidfile:" + pidfile + " out:waiting wait", clock);
  tell(Kind::Crashed, ServiceStatus::Stopped, 7, "exit status 1", "Server exited with error: exit status 1");
  ASSERT_TRUE(waitFor([&] { return logHas("[on-event] waiting"); }));
  const DWORD pid = static_cast<DWORD>(std::stoul(readText(pidfile)));
  ASSERT_TRUE(processAlive(pid));
  // The clock moves only once the child has shown that it runs, so the limit falls within its run.
  clock.advance(EventCommand::kTimeLimit);
  ASSERT_TRUE(finished(1));
  EXPECT_EQ(events.counts().timedOut, 1u);
  EXPECT_TRUE(logHas("Event command (crashed) still running after 30 s: ended it with its process group"));
  // A process can take a moment to disappear after it is ended, hence the polling.
  EXPECT_TRUE(waitFor([&] { return !processAlive(pid); }));
}

}  // namespace
}  // namespace garrowin
