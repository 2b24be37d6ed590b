// A launch's start and its end, each told once under the launch's identity
// (manager/launch.h) to every subscriber, in the order they subscribed:
// the configuration history, the keep-running policy, the web probe and the
// resource sampler watch a launch through these alone (launch_watchers.h).
// The supervisor tells them under procMu: the start right after the launch's
// tasks were started, the end right after the line that tells of it. A stop
// asked of a running launch is told too, so that its watchers stand down for
// the grace period; it is not the launch's end.
//
// Subscribers are added before the first launch and never removed; each
// call runs on the teller's thread, takes only leaf locks and the log's,
// and waits for nothing.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manager/config_history.h"
#include "manager/launch.h"
#include "manager/status_record.h"
#include "platform/process.h"

namespace garrowin {

struct LaunchStart {
  Launch launch;
  int pid = 0;
  std::shared_ptr<platform::Process> process;
  // The text the server was started with; none when it could not be read.
  std::optional<ConfigHistory::Text> config;
  // Its readers and monitor run; false when they could not all be started
  // and the launch is abandoned at once (its end follows).
  bool watched = true;
  std::string actor;  // who asked for it: an account's name, or "service"
};

struct LaunchEnd {
  Launch launch;
  int pid = 0;
  std::string exit;      // how it ended, as in the log ("exit status 3"); "" when abandoned
  std::int64_t at = 0;   // epoch seconds
  bool failed = false;   // a failure status, or stopped for its web interface's silence
  bool byOperator = false;  // an operator's stop ended it
  bool afterHang = false;   // stopped for its silence
  // A failure of the slot's own child while the manager is not ending: a
  // restart may follow.
  bool restartable = false;
  bool groupGone = false;  // nothing is left of its process group
  bool abandoned = false;  // its readers or monitor could not be started
  ServiceStatus status = ServiceStatus::Stopped;  // the status after the end
  std::string actor;  // who asked for the stop that ended it; "service" when none did
};

class LaunchSubscriber {
 public:
  virtual void launchStarted(const LaunchStart& start) = 0;
  // A stop was asked of the running `launch`.
  virtual void launchStopping(const Launch& launch) {}
  virtual void launchEnded(const LaunchEnd& end) = 0;
  // Nothing is left of the launch's process group: told once the slot lets
  // it go, by a stop or by the end's report, before the status says
  // "stopped" where a stop found it gone.
  virtual void launchGroupGone(const Launch& launch) {}

 protected:
  ~LaunchSubscriber() = default;
};

class LaunchEvents {
 public:
  void subscribe(LaunchSubscriber& subscriber) { subscribers_.push_back(&subscriber); }
  void started(const LaunchStart& start) const {
    for (LaunchSubscriber* s : subscribers_) s->launchStarted(start);
  }
  void stopping(const Launch& launch) const {
    for (LaunchSubscriber* s : subscribers_) s->launchStopping(launch);
  }
  void groupGone(const Launch& launch) const {
    for (LaunchSubscriber* s : subscribers_) s->launchGroupGone(launch);
  }
  void ended(const LaunchEnd& end) const {
    for (LaunchSubscriber* s : subscribers_) s->launchEnded(end);
  }

 private:
  std::vector<LaunchSubscriber*> subscribers_;
};

}  // namespace garrowin
