// The start and stop procedures, the monitor and the restart sequence with
// real child processes: every status path with its log lines in order, the
// one-child rule under concurrent requests, and the manager's own end.
#include "supervisor/supervisor.h"
#include "support/status_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/supervisor_support.h"

namespace {

using garrowin::ServiceStatus;
using garrowin::api::handleRestart;
using garrowin::api::handleStart;
using garrowin::api::handleStop;
using testing_support::liveChildren;
using testing_support::processGone;
using testing_support::Supervised;
using testing_support::waitFor;
using testing_support::waitPidFile;
using Lines = std::vector<std::string>;

using StartPaths = Supervised;

TEST_F(StartPaths, MissingBinaryIsAnError) {
  call(handleStart);
  parts.tasks.waitIdle();
  EXPECT_EQ(messages(), (Lines{"Starting Garrowin server...",
                               "ERROR: Server binary not found at " + dir.file("garrowin")}));
  EXPECT_EQ(gui->getStatus(), ServiceStatus::Error);
  EXPECT_EQ(childPid(), 0);
}

TEST_F(StartPaths, ABinaryThatCannotRunIsAnError) {
  struct Case {
    std::string content;
    int mode;
    std::string error;
  };
  const Case cases[] = {
      {"#!/bin/sh\nexit 0\n", 0644, "Permission denied"},
      {std::string("\x7f" "ELF but not really"), 0755, "Exec format error"},
  };
  for (const Case& c : cases) {
    testing_support::writeFile(dir.file("garrowin"), c.content, c.mode);
    garrowin::StatusRecordProbe::setStatus(*gui, ServiceStatus::Stopped);
    call(handleStart);
    parts.tasks.waitIdle();
    EXPECT_EQ(messages().back(), "ERROR: Failed to start server: " + c.error);
    EXPECT_EQ(gui->getStatus(), ServiceStatus::Error);
    EXPECT_EQ(childPid(), 0);  // the failed record stays, with no process
    ::unlink(dir.file("garrowin").c_str());
  }
}

TEST_F(StartPaths, AChildWhoseReadersOrMonitorCannotStartIsEndedAtOnce) {
  installChild({"on-int 0", "wait"});
  // The start procedure runs here; its three tasks are the two readers and
  // the monitor, and the one numbered `refused` cannot get a thread.
  for (int refused = 1; refused <= 3; ++refused) {
    int asked = 0;
    threads.refuse([&] { return ++asked == refused; });
    const std::size_t before = messages().size();
    garrowin::StatusRecordProbe::setStatus(*gui, ServiceStatus::Starting);
    supervisor->start();
    threads.refuse(nullptr);
    const Lines log = messages();
    ASSERT_EQ(log.size(), before + 2) << refused;
    ASSERT_EQ(log[before].rfind("Server started (PID: ", 0), 0u) << log[before];
    const int pid = std::atoi(log[before].c_str() + std::strlen("Server started (PID: "));
    EXPECT_EQ(log[before + 1], "ERROR: Failed to start a background task: Resource temporarily unavailable");
    EXPECT_EQ(gui->getStatus(), ServiceStatus::Error) << refused;
    EXPECT_EQ(childPid(), 0) << refused;
    EXPECT_TRUE(processGone(pid)) << refused;
    EXPECT_EQ(testing_support::processState(pid), 0) << "reaped, " << refused;
    parts.tasks.waitIdle();  // a reader that did start has ended
  }
}

TEST_F(StartPaths, TheExeNameIsPreferredAndGetsTheConfigArguments) {
  installChild({"report @/report", "exit 0"}, "garrowin.exe");
  testing_support::writeFile(dir.file("garrowin"), "not this one", 0644);
  call(handleStart);
  parts.tasks.waitIdle();
  const Lines log = messages();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "Starting Garrowin server...");
  EXPECT_EQ(log[1].rfind("Server started (PID: ", 0), 0u) << log[1];
  EXPECT_EQ(log[2], "Server stopped");
  EXPECT_TRUE(testing_support::fileExists(dir.file("report")));
}

TEST_F(StartPaths, TheChildGetsExactlyTheConfigArguments) {
  // A shell script in place of the server records its command line.
  testing_support::writeFile(dir.file("garrowin"),
                             "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > \"" + dir.file("args") +
                                 "\"\n",
                             0755);
  call(handleStart);
  parts.tasks.waitIdle();
  EXPECT_EQ(testing_support::readFile(dir.file("args")),
            dir.file("garrowin") + "|--config|" + gui->configPath + "|");
  EXPECT_EQ(gui->configPath, dir.file("config.yaml"));
}

// The supervisor's log, through a sink that notes the status at the moment
// the line telling of a child's end is written: a client that has read that
// line must never find the status still running.
class EndLineWatch final : public garrowin::LogSink {
 public:
  garrowin::GUI* gui = nullptr;
  void appendLog(std::string_view message) override {
    if (message == "Server stopped" || message.rfind("Server exited with error: ", 0) == 0) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(gui->getStatus());
    }
    gui->appendLog(message);
  }
  void appendLogs(const std::vector<std::string_view>& messages) override { gui->appendLogs(messages); }
  std::vector<ServiceStatus> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<ServiceStatus> seen_;
};

struct WatchedLog {
  EndLineWatch watch;
};

class ExitPaths : public WatchedLog, public Supervised {
 protected:
  ExitPaths()
      : Supervised([this](garrowin::GUI& g, garrowin::SharedParts& p) {
          watch.gui = &g;
          const garrowin::Supervisor::Dependencies own = testing_support::unprobedDependenciesOn(g, p, clock);
          return garrowin::Supervisor::Dependencies{watch, own.status, own.tasks, own.configHistory,
                                             own.configPath, own.baseDir, own.serverPort, own.clock};
        }) {}
};

TEST_F(ExitPaths, TheMonitorReportsHowAChildEndedByItself) {
  struct Case {
    const char* command;
    std::string last;
  };
  const Case cases[] = {
      {"exit 0", "Server stopped"},
      {"exit 3", "Server exited with error: exit status 3"},
      {"raise 9", "Server exited with error: terminated by signal 9 (Killed)"},
      {"raise 15", "Server exited with error: terminated by signal 15 (Terminated)"},
  };
  installChild({"pidfile @/pid", "exit 0"});
  for (const Case& c : cases) {
    ::unlink(dir.file("pid").c_str());
    testing_support::writeFile(gui->configPath,
                               testing_support::script({"pidfile " + dir.file("pid"), c.command}));
    const std::size_t before = messages().size();
    call(handleStart);
    parts.tasks.waitIdle();
    const int pid = waitPidFile(dir.file("pid"));
    const Lines log = messages();
    ASSERT_EQ(log.size(), before + 3) << c.command;
    EXPECT_EQ(log[before], "Starting Garrowin server...");
    EXPECT_EQ(log[before + 1], started(pid));
    EXPECT_EQ(log[before + 2], c.last);
    EXPECT_EQ(gui->getStatus(), ServiceStatus::Stopped) << c.command;
    EXPECT_EQ(watch.seen().back(), ServiceStatus::Stopped) << "status when the line was written, " << c.command;
    EXPECT_EQ(childPid(), 0);
  }
}

TEST_F(ExitPaths, WhatIsLeftOfTheGroupEndsWithTheChildAndAStartWaitsForIt) {
  installChild({"helper @/h", "grandchild @/g", "pidfile @/first", "exit 3"});
  call(handleStart);
  ASSERT_TRUE(waitLogged("Server exited with error: exit status 3"));
  const int first = waitPidFile(dir.file("first"));
  const int helper = waitPidFile(dir.file("h"));
  const int grandchild = waitPidFile(dir.file("g"));
  ASSERT_GT(grandchild, 0);
  // Reported at once, while the leftovers still run: they got the
  // interrupt, and the helper ends cleanly.
  EXPECT_EQ(gui->getStatus(), ServiceStatus::Stopped);
  EXPECT_EQ(supervisor->shown().pid, 0);
  EXPECT_TRUE(waitFor([&] { return testing_support::fileExists(dir.file("h.done")); }));
  EXPECT_TRUE(waitFor([&] { return processGone(helper); }));
  ASSERT_FALSE(processGone(grandchild));

  // A start now waits until the grandchild has been killed at the end of
  // the grace period, then launches.
  testing_support::writeFile(gui->configPath,
                             testing_support::script({"on-int 0", "pidfile " + dir.file("second"), "wait"}));
  EXPECT_EQ(call(handleStart).body, "{\"message\":\"Starting server...\"}\n");
  clock.advance(garrowin::kGracePeriod);  // from the interrupt sent before the line
  const int second = waitPidFile(dir.file("second"));
  ASSERT_GT(second, 0);
  // The child may write its pid before the start procedure logs its start.
  ASSERT_TRUE(waitLogged(started(second)));
  EXPECT_TRUE(processGone(grandchild));
  EXPECT_EQ(messages(), (Lines{"Starting Garrowin server...", started(first),
                               "Server exited with error: exit status 3",
                               "Starting Garrowin server...", started(second)}));
  EXPECT_TRUE(waitStatus(ServiceStatus::Running));
  EXPECT_EQ(liveChildren("garrowin"), (std::vector<int>{second}));
  testing_support::killIfRunning(grandchild);
}

using StopPaths = Supervised;

TEST_F(StopPaths, AGracefulStopGivesTheGroupTheGracePeriodThenKillsIt) {
  installChild({"on-int 0", "helper @/h", "grandchild @/g", "out DEV MODE on", "wait"});
  call(handleStart);
  ASSERT_TRUE(waitLogged("DEV MODE on"));
  const int helper = waitPidFile(dir.file("h"));
  const int grandchild = waitPidFile(dir.file("g"));
  ASSERT_GT(helper, 0);
  ASSERT_GT(grandchild, 0);
  const int pid = childPid();
  EXPECT_EQ(gui->getStatus(), ServiceStatus::Running);
  EXPECT_TRUE(gui->devModeOn());

  auto reply = call(handleStop);
  EXPECT_EQ(reply.body, "{\"message\":\"Stopping server...\"}\n");
  ASSERT_TRUE(waitLogged("Server stopped gracefully"));
  // The child is gone, its group is not killed with it: the helper ends in
  // its own time, the grandchild that ignores the interrupt lives on for
  // the rest of the grace period.
  EXPECT_TRUE(waitFor([&] { return testing_support::fileExists(dir.file("h.done")); }));
  EXPECT_FALSE(processGone(grandchild));
  clock.advance(garrowin::kGracePeriod);  // from the interrupt the child ended on
  parts.tasks.waitIdle();
  EXPECT_EQ(messages(), (Lines{"Starting Garrowin server...", started(pid), "DEV MODE on",
                               "Stopping server...", "Server stopped gracefully",
                               "Server stopped"}));
  EXPECT_EQ(gui->getStatus(), ServiceStatus::Stopped);
  EXPECT_FALSE(gui->devModeOn());
  EXPECT_EQ(childPid(), 0);
  EXPECT_TRUE(processGone(pid));
  EXPECT_TRUE(processGone(helper));
  EXPECT_TRUE(processGone(grandchild));  // killed at the end of the grace period
  testing_support::killIfRunning(grandchild);
}

TEST_F(StopPaths, AStoppedChildsLastWordsDoNotSetDevMode) {
  // On the interrupt the child writes a lot and then "DEV MODE", and exits:
  // its readers are still busy with those lines when the stop has ended.
  installChild({"pipe-size 1048576", "int-say 1000000 last words in DEV MODE", "marker @/ready",
                "wait"});
  for (int round = 0; round < 3; ++round) {
    garrowin::StatusRecordProbe::setStatus(*gui, ServiceStatus::Stopped);
    call(handleStart);
    ASSERT_TRUE(waitMarker("ready"));
    // The child runs before the start procedure has reported it running.
    ASSERT_TRUE(waitStatus(ServiceStatus::Running));
    ASSERT_EQ(call(handleStop).body, "{\"message\":\"Stopping server...\"}\n");
    parts.tasks.waitIdle();
    EXPECT_TRUE(logged("last words in DEV MODE")) << round;
    EXPECT_EQ(gui->getStatus(), ServiceStatus::Stopped);
    EXPECT_FALSE(gui->devModeOn()) << round;
    auto status = call(garrowin::api::handleStatus, "GET");
    EXPECT_NE(status.body.find("\"dev_mode\":false"), std::string::npos) << status.body;
  }
}

TEST_F(StopPaths, AChildIgnoringTheInterruptIsKilledWithItsGroup) {
  installChild({"note-int @/interrupted", "grandchild @/g", "marker @/ready", "wait"});
  call(handleStart);
  ASSERT_TRUE(waitMarker("ready"));
  const int grandchild = waitPidFile(dir.file("g"));
  const int pid = childPid();
  ASSERT_GT(pid, 0);

  call(handleStop);
  // A start accepted during the grace period runs only after the stop.
  ASSERT_TRUE(waitFor([&] { return testing_support::fileExists(dir.file("interrupted")); }));
  ASSERT_TRUE(probe.inGracePeriod());
  EXPECT_EQ(call(handleStart).body, "{\"message\":\"Starting server...\"}\n");
  clock.advance(garrowin::kGracePeriod);
  EXPECT_TRUE(waitLogged("Server force killed"));
  ASSERT_TRUE(waitFor([&] {
    auto log = messages();
    return std::count_if(log.begin(), log.end(), [](const std::string& m) {
             return m.rfind("Server started (PID: ", 0) == 0;
           }) == 2;
  }));
  ASSERT_TRUE(waitLogged("Server exited with error: terminated by signal 9 (Killed)"));

  const Lines log = messages();
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(Lines(log.begin(), log.begin() + 5),
            (Lines{"Starting Garrowin server...", started(pid), "Stopping server...",
                   "Starting Garrowin server...", "Server force killed"}));
  // The old child's monitor and the new start both waited for the stop;
  // either may come first.
  const Lines tail(log.begin() + 5, log.end());
  EXPECT_EQ(std::count(tail.begin(), tail.end(),
                       "Server exited with error: terminated by signal 9 (Killed)"), 1);
  EXPECT_TRUE(processGone(pid));
  EXPECT_TRUE(waitFor([&] { return processGone(grandchild); }));
  testing_support::killIfRunning(grandchild);
  // The start moved the status before its "Server started" line.
  EXPECT_EQ(gui->getStatus(), ServiceStatus::Running);
  EXPECT_EQ(liveChildren("garrowin").size(), 1u);
}

// A status request made while a stop procedure runs waits for its end, and
// then answers what the stop left: "stopped" and no pid, not the "stopping"
// of the moment it was asked.
TEST_F(StopPaths, AStatusRequestDuringAStopAnswersItsEnd) {
  installChild({"note-int @/interrupted", "marker @/ready", "wait"});
  call(handleStart);
  ASSERT_TRUE(waitMarker("ready"));
  ASSERT_TRUE(waitStatus(ServiceStatus::Running));
  const int pid = childPid();
  ASSERT_GT(pid, 0);

  call(handleStop);
  // The child has the interrupt and lives on: the stop holds procMu in its grace period.
  ASSERT_TRUE(waitFor([&] { return testing_support::fileExists(dir.file("interrupted")); }));
  ASSERT_TRUE(probe.inGracePeriod());
  std::atomic<int> pollThread{0};
  std::string polled;
  std::thread poll([&] {
    pollThread = static_cast<int>(::gettid());
    polled = call(garrowin::api::handleStatus, "GET").body;
  });
  // Asleep: waiting for the stop's procMu, the one place the request can wait.
  EXPECT_TRUE(waitFor([&] { return pollThread != 0 && testing_support::processState(pollThread) == 'S'; }));
  EXPECT_EQ(gui->getStatus(), ServiceStatus::Stopping);
  ::kill(pid, SIGTERM);  // the end of the grace period, sooner
  poll.join();
  EXPECT_NE(polled.find("\"status\":\"stopped\""), std::string::npos) << polled;
  EXPECT_EQ(polled.find("\"pid\""), std::string::npos) << polled;
}

TEST_F(StopPaths, AStopWithoutAChildOnlyResetsStatusAndDevMode) {
  garrowin::StatusRecordProbe::setDevMode(*gui, true);
  garrowin::StatusRecordProbe::setStatus(*gui, ServiceStatus::Error);
  supervisor->stop();
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(gui->getStatus(), ServiceStatus::Stopped);
  EXPECT_FALSE(gui->devModeOn());
}

// A procedure that finds a phase its move does not start from (here a start
// left half done, which no procedure can leave) says so and shows "error",
// never a status no procedure meant.
TEST_F(StopPaths, AMoveTheTableRefusesIsLoggedAndShownAsAnError) {
  garrowin::StatusRecordProbe::setState(*gui, garrowin::ChildPhase::Starting, garrowin::PendingRequest::None);
  supervisor->stop();
  EXPECT_EQ(messages(), (Lines{"ERROR: Supervision status: StopFinished refused from phase starting"}));
  EXPECT_EQ(gui->getStatus(), ServiceStatus::Error);
}

TEST_F(StopPaths, DevModeSurvivesAChildThatEndsByItself) {
  installChild({"raw-err Running in DEV ", "pause 20", "raw-err MODE\\n", "exit 0"});
  call(handleStart);
  parts.tasks.waitIdle();
  EXPECT_TRUE(logged("Running in DEV MODE"));
  EXPECT_TRUE(gui->devModeOn());
  EXPECT_EQ(gui->getStatus(), ServiceStatus::Stopped);
}

using Restart = Supervised;

TEST_F(Restart, FromStoppedStartsAfterThePause) {
  installChild({"on-int 0", "wait"});
  garrowin::StatusRecordProbe::setDevMode(*gui, true);
  call(handleRestart);
  ASSERT_TRUE(passTimeUntil([&] { return gui->getStatus() == ServiceStatus::Running; }));
  const int pid = childPid();
  EXPECT_EQ(messages(), (Lines{"Restarting server...", started(pid)}));
  EXPECT_FALSE(gui->devModeOn());
}

TEST_F(Restart, FromRunningStopsThenStartsANewChild) {
  installChild({"on-int 0", "marker @/ready", "wait"});
  call(handleStart);
  ASSERT_TRUE(waitMarker("ready"));
  const int first = childPid();
  call(handleRestart);
  ASSERT_TRUE(passTimeUntil([&] {
    int pid = childPid();
    return pid != 0 && pid != first && gui->getStatus() == ServiceStatus::Running;
  }));
  const int second = childPid();
  EXPECT_EQ(messages(), (Lines{"Starting Garrowin server...", started(first),
                               "Restarting server...", "Server stopped gracefully",
                               "Server stopped", started(second)}));
  EXPECT_TRUE(processGone(first));
  EXPECT_EQ(liveChildren("garrowin"), (std::vector<int>{second}));
}

TEST_F(Restart, AStartDuringThePauseLeavesOneChild) {
  installChild({"on-int 0", "marker @/ready", "wait"});
  call(handleStart);
  ASSERT_TRUE(waitMarker("ready"));
  const int first = childPid();
  call(handleRestart);
  // In the pause the status is "stopped", so a start is accepted.
  ASSERT_TRUE(waitLogged("Server stopped"));
  ASSERT_EQ(call(handleStart).body, "{\"message\":\"Starting server...\"}\n");
  ASSERT_TRUE(passTimeUntil([&] { return messages().size() == 8; }));
  const int second = childPid();
  EXPECT_EQ(messages(), (Lines{"Starting Garrowin server...", started(first),
                               "Restarting server...", "Server stopped gracefully",
                               "Server stopped", "Starting Garrowin server...", started(second),
                               "Server already running (PID: " + std::to_string(second) + ")"}));
  EXPECT_EQ(gui->getStatus(), ServiceStatus::Running);
  EXPECT_EQ(liveChildren("garrowin"), (std::vector<int>{second}));
}

using Concurrency = Supervised;

TEST_F(Concurrency, OfTwoSimultaneousStartsOneIsAccepted) {
  installChild({"on-int 0", "wait"});
  std::atomic<int> ready{0};
  garrowin::http::Response replies[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      ++ready;
      while (ready.load() < 2) {
      }
      replies[i] = call(handleStart);
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::string> bodies{replies[0].body, replies[1].body};
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"{\"error\":\"Server already running\"}\n",
                                              "{\"message\":\"Starting server...\"}\n"}));
  ASSERT_TRUE(waitStatus(ServiceStatus::Running));
  EXPECT_EQ(liveChildren("garrowin").size(), 1u);
  EXPECT_EQ(messages(), (Lines{"Starting Garrowin server...", started(childPid())}));
}

// Many clients press start, stop and restart at random while a watcher
// counts the live children: there must never be two, and in the end the
// status must say what is true.
class Storm : public Supervised {
 protected:
  // How far the clock moves every millisecond while the storm lasts.
  explicit Storm(std::chrono::milliseconds step = std::chrono::milliseconds(10)) : step_(step) {}

  // `beforeSettle` runs after the requests, while the watcher still looks.
  void runStorm(std::uint32_t seed, const std::function<void()>& beforeSettle = nullptr) {
    const TimePassing passing(clock, step_);
    std::atomic<bool> done{false};
    std::atomic<std::size_t> most{0};
    std::thread watcher([&] {
      while (!done.load()) {
        std::size_t n = liveChildren("garrowin").size();
        if (n > most.load()) most.store(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        std::mt19937 rng(seed + static_cast<std::uint32_t>(c));
        for (int i = 0; i < 25; ++i) {
          switch (rng() % 3) {
            case 0: call(handleStart); break;
            case 1: call(handleStop); break;
            default: call(handleRestart); break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
        }
      });
    }
    for (auto& c : clients) c.join();
    if (beforeSettle) beforeSettle();
    // Automatic restarts go on for as long as the switch is on.
    supervisor->restartPolicy().setKeepRunning(false);
    settle();
    done = true;
    watcher.join();
    EXPECT_LE(most.load(), 1u);
    expectTruthfulStatus();
  }

  // Waits until no procedure is left, only a running child's monitor, readers and sampler.
  void settle() {
    ASSERT_TRUE(waitFor(
        [&] {
          const auto status = gui->getStatus();
          return status != ServiceStatus::Starting && status != ServiceStatus::Stopping &&
                 runningTasks() == (liveChildren("garrowin").empty() ? 0u : 4u);
        },
        std::chrono::seconds(60)));
  }

  // The status, once the procedures are done, says what runs. settle() reads
  // the status, the task count and the children one after another, so under
  // load it can pass in the instant a procedure still in flight (a restart
  // between its stop and its start) looks like a running child's tasks; the
  // status must then come to the truth when that procedure ends.
  void expectTruthfulStatus() {
    std::string seen;
    const bool truthful = waitFor([&] {
      const auto children = liveChildren("garrowin");
      const ServiceStatus status = gui->getStatus();
      const int pid = childPid();
      seen = std::to_string(children.size()) + " children, status " + garrowin::statusText(status) +
             ", pid " + std::to_string(pid);
      if (children.size() > 1) return true;  // reported below
      if (children.empty()) return status != ServiceStatus::Running && pid == 0;
      return status == ServiceStatus::Running && pid == children[0];
    });
    EXPECT_LE(liveChildren("garrowin").size(), 1u);
    EXPECT_TRUE(truthful) << seen;
  }

 private:
  const std::chrono::milliseconds step_;
};

TEST_F(Storm, LongLivedChildrenNeverOverlap) {
  installChild({"on-int 0", "wait"});
  runStorm(1234u);
}

TEST_F(Storm, ShortLivedChildrenNeverOverlap) {
  installChild({"on-int 3", "pause 30", "exit 0"});
  runStorm(99u);
}

// With the switch on, each crash is followed by a restart; the clock runs
// a tenth of a second ahead every millisecond, so restarts are due while the
// requests go on. After them, the policy still restarts the failing server.
class CrashStorm : public Storm {
 protected:
  CrashStorm() : Storm(std::chrono::milliseconds(100)) {}
};

TEST_F(CrashStorm, CrashingChildrenRestartedAutomaticallyNeverOverlap) {
  installChild({"pause 5", "exit 3"});
  supervisor->restartPolicy().setKeepRunning(true);
  runStorm(7u, [&] {
    call(handleStart);  // refused while a child runs, which then fails and is restarted
    // The restarts the clients asked for are still being carried out, each
    // with its pause, and each is an operator's request after which
    // a crash is not restarted: the automatic restart comes once they are
    // done, which under load takes longer than one wait of 10 s.
    const bool restarted =
        waitFor([&] { return supervisor->restartPolicy().snapshot().restarts > 0; }, std::chrono::seconds(60));
    std::string tail;  // what the log says of the last launches when none was restarted
    const Lines log = messages();
    for (std::size_t i = log.size() > 12 ? log.size() - 12 : 0; i < log.size(); ++i) tail += log[i] + "\n";
    EXPECT_TRUE(restarted) << tail;
  });
}

using Shutdown = Supervised;

TEST_F(Shutdown, StopsTheChildAndLaunchesNoOther) {
  installChild({"on-int 0", "marker @/ready", "wait"});
  call(handleStart);
  ASSERT_TRUE(waitMarker("ready"));
  const int pid = childPid();
  supervisor->shutdown();
  EXPECT_TRUE(processGone(pid));
  EXPECT_TRUE(logged("Server stopped gracefully"));
  call(handleStart);
  call(handleRestart);
  parts.tasks.waitIdle();
  EXPECT_TRUE(liveChildren("garrowin").empty());
  const Lines log = messages();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& m) { return m.rfind("Server started", 0) == 0; }),
            1);
}

TEST_F(Shutdown, ForceKillCutsTheGracePeriodShort) {
  installChild({"ignore-int", "marker @/ready", "wait"});
  call(handleStart);
  ASSERT_TRUE(waitMarker("ready"));
  const int pid = childPid();
  std::atomic<bool> finished{false};
  std::thread shutdown([&] {
    supervisor->shutdown();
    finished = true;
  });
  ASSERT_TRUE(waitFor([&] {
    return probe.inGracePeriod();
  }));
  supervisor->forceKillNow();
  // Well inside the 5-second grace period the kill must have happened.
  EXPECT_TRUE(waitFor([&] { return finished.load(); }, std::chrono::seconds(3)));
  shutdown.join();
  EXPECT_TRUE(processGone(pid));
  EXPECT_TRUE(logged("Server force killed"));
  EXPECT_FALSE(logged("Server stopped gracefully"));
}

TEST_F(Shutdown, AForceKillAskedForBeforeTheStopAppliesToIt) {
  installChild({"ignore-int", "marker @/ready", "wait"});
  call(handleStart);
  ASSERT_TRUE(waitMarker("ready"));
  supervisor->forceKillNow();
  std::atomic<bool> finished{false};
  std::thread shutdown([&] {
    supervisor->shutdown();
    finished = true;
  });
  EXPECT_TRUE(waitFor([&] { return finished.load(); }, std::chrono::seconds(3)));
  shutdown.join();
  EXPECT_TRUE(logged("Server force killed"));
}

}  // namespace
