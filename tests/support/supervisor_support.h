// A GUI record and the parts beside it (as the manager's assembly owns them)
// in a temporary directory, with the scripted child installed as "garrowin"
// beside it, for the in-process supervision tests.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "app/run.h"
#include "manager/gui.h"
#include "supervisor/child_record.h"
#include "supervisor/child_run.h"
#include "supervisor/supervisor.h"
#include "support/child_support.h"
#include "support/manual_clock.h"
#include "support/test_support.h"
#include "support/thread_support.h"
#include "support/unprobed_dependencies.h"

namespace garrowin {

// What the tests may see of a supervisor's insides: the slot, the grace
// period, and its lock, held to keep the procedures from running.
class SupervisorProbe {
 public:
  explicit SupervisorProbe(Supervisor& s) : s_(s) {}
  int childPid() {
    MutexLock lock(s_.state_.procMu);
    return s_.state_.slot.serverProc ? s_.state_.slot.serverProc->pid() : 0;
  }
  bool inGracePeriod() {
    MutexLock lock(s_.state_.graceMu);
    return s_.state_.grace.child != nullptr;
  }
  Mutex& procedures() GW_RETURN_CAPABILITY(s_.state_.procMu) { return s_.state_.procMu; }

 private:
  Supervisor& s_;
};

}  // namespace garrowin

namespace testing_support {

class Supervised : public ::testing::Test {
 protected:
  using Handler = void (*)(garrowin::Supervisor&, const garrowin::http::Request&,
                           garrowin::http::Response&);

  using Wiring = std::function<garrowin::Supervisor::Dependencies(garrowin::GUI&, garrowin::SharedParts&)>;
  // `wire` gives the supervisor what it depends on; by default the manager's
  // own, without the web probe, with the supervisor's time (the grace
  // period, the pauses, the back-off) on `clock`, which the test moves.
  explicit Supervised(const Wiring& wire)
      : gui(garrowin::NewGUI({dir.path(), "0"})),
        parts(*gui, dir.path(), threads.starter()),
        supervisor(std::make_unique<garrowin::Supervisor>(wire(*gui, parts))),
        probe(*supervisor) {}
  Supervised()
      : Supervised([this](garrowin::GUI& g, garrowin::SharedParts& p) { return unprobedDependenciesOn(g, p, clock); }) {}

  void TearDown() override {
    // No new child from here on; whatever runs is killed at once.
    supervisor->forceKillNow();
    supervisor->shutdown();
    parts.tasks.waitIdle();
    EXPECT_TRUE(liveChildren("garrowin").empty());
  }

  // Installs the scripted child as "garrowin" with `lines` as the
  // configuration file it runs; "@" in a line stands for the directory.
  void installChild(std::vector<std::string> lines, const std::string& name = "garrowin") {
    for (auto& l : lines) {
      for (auto at = l.find('@'); at != std::string::npos; at = l.find('@', at + 1)) {
        l.replace(at, 1, dir.path());
      }
    }
    writeFile(gui->configPath, script(lines));
    ASSERT_EQ(::symlink(scriptedChild().c_str(), dir.file(name).c_str()), 0);
  }

  // A handler on the record (or on its log) and the supervisor.
  template <class Record>
  garrowin::http::Response call(void (*handler)(Record&, garrowin::Supervisor&, const garrowin::http::Request&,
                                                garrowin::http::Response&),
                                const std::string& method = "GET") {
    garrowin::http::Request req;
    req.method = method;
    req.target = req.path = "/";
    garrowin::http::Response res;
    handler(*gui, *supervisor, req, res);
    return res;
  }

  garrowin::http::Response call(Handler handler, const std::string& method = "POST") {
    garrowin::http::Request req;
    req.method = method;
    // Assigned from a string, not the literal: g++ 12 warns falsely
    // (-Wrestrict) on the literal's assignment once this is inlined.
    req.target = std::string("/");
    req.path = req.target;
    garrowin::http::Response res;
    handler(*supervisor, req, res);
    return res;
  }

  // The log's messages without their time stamps.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : testing_support::logLines(*gui)) {
      EXPECT_TRUE(line.size() >= 11 && line[0] == '[' && line[9] == ']') << line;
      out.push_back(line.substr(11));
    }
    return out;
  }

  bool logged(const std::string& message) const {
    for (const auto& m : messages()) {
      if (m == message) return true;
    }
    return false;
  }

  bool waitLogged(const std::string& message) {
    return waitFor([&] { return logged(message); });
  }

  bool waitStatus(garrowin::ServiceStatus s) {
    return waitFor([&] { return gui->getStatus() == s; });
  }

  // Waits for the file a child creates with "marker @/NAME" and removes it,
  // so that the next child can announce itself the same way.
  bool waitMarker(const std::string& name) {
    const std::string path = dir.file(name);
    if (!waitFor([&] { return fileExists(path); })) return false;
    ::unlink(path.c_str());
    return true;
  }

  // Moves the clock on, `step` at a time with a moment of real time between
  // steps, until `done`: for the waits of the code under test (a pause, a
  // grace period) whose start the test cannot see. False when `done` does
  // not come within 10 s of real time.
  bool passTimeUntil(const std::function<bool()>& done,
                     std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
    return waitFor([&] {
      if (done()) return true;
      clock.advance(step);
      return false;
    });
  }

  // Waits until no task is left, moving the clock on meanwhile (for a
  // restart's pause).
  bool waitIdlePassingTime() { return passTimeUntil([&] { return runningTasks() == 0; }); }

  // Moves the clock on by `step` every millisecond of real time for its
  // life, for tests whose requests come at random moments.
  class TimePassing {
   public:
    TimePassing(ManualClock& clock, std::chrono::milliseconds step)
        : ticker_([this, &clock, step] {
            while (ticking_.load()) {
              clock.advance(step);
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
          }) {}
    ~TimePassing() {
      ticking_ = false;
      ticker_.join();
    }

   private:
    std::atomic<bool> ticking_{true};
    std::thread ticker_;
  };

  int childPid() { return probe.childPid(); }
  std::size_t runningTasks() { return garrowin::TaskGroupProbe(parts.tasks).running(); }

  static std::string started(int pid) { return "Server started (PID: " + std::to_string(pid) + ")"; }

  ManualClock clock;
  TempDir dir;
  RefusableThreads threads;  // the background tasks' thread starts
  std::unique_ptr<garrowin::GUI> gui;
  garrowin::SharedParts parts;
  std::unique_ptr<garrowin::Supervisor> supervisor;
  garrowin::SupervisorProbe probe;
};

}  // namespace testing_support
