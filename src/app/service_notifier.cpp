/*
 * Reports the protection server's state to the service manager as a line of text, and pings its
 * watchdog from one loop. Each pass of run() notes the change version, sends the line if it
 * differs from the last one sent, pings if one is due, then sleeps in waitFor(). The stop_ and
 * running_ flags, both under mu_, let stop() end that loop from another thread and wait for it.
 * startServiceNotifier() wires the loop to the real status, supervisor and clock.
 */
#include "app/service_notifier.h"

#include "platform/service_manager.h"
#include "platform/thread_start.h"
#include "supervisor/supervisor.h"

namespace garrowin {

// A pid of 0 or less is left out, and restartPending counts only for Stopped.
std::string serviceStatusLine(ServiceStatus status, int pid, bool restartPending) {
  const std::string of = pid > 0 ? " (PID " + std::to_string(pid) + ")" : "";
  switch (status) {
    case ServiceStatus::Running: return "Protection server running" + of;
    case ServiceStatus::Starting: return "Protection server starting";
    case ServiceStatus::Stopping: return "Protection server stopping" + of;
    case ServiceStatus::Error: return "Protection server failed to start (see the log)";
    case ServiceStatus::Stopped: break;
  }
  return restartPending ? "Protection server stopped, restarting automatically" : "Protection server stopped";
}

ServiceNotifier::ServiceNotifier(Dependencies deps) : deps_(std::move(deps)) {}

void ServiceNotifier::run() {
  using Clock = platform::Clock;
  {
    MutexLock lock(mu_);
    if (stop_) return;
    running_ = true;
  }
  // Clears running_ on every way out, a throwing callback included; otherwise stop() would wait
  // forever.
  struct Done {
    ServiceNotifier& self;
    ~Done() {
      {
        MutexLock lock(self.mu_);
        self.running_ = false;
      }
      self.stopped_.notify_all();
    }
  } done{*this};
  const auto interval = deps_.watchdogInterval;
  std::string sent;
  bool first = true;
  std::uint64_t turnsAtPing = deps_.acceptTurns();
  Clock::TimePoint due = deps_.clock.now() + interval;
  for (;;) {
    // Taken before the state and stop_ are read: a change or a stop after
    // the read wakes the wait.
    const std::uint64_t seen = deps_.changes.version();
    {
      MutexLock lock(mu_);
      if (stop_) return;
    }
    const std::string line = deps_.describe();
    if (first || line != sent) {
      deps_.sendStatus(line);
      sent = line;
      first = false;
    }
    Clock::TimePoint deadline = Clock::TimePoint::max();
    if (interval.count() > 0) {
      const Clock::TimePoint now = deps_.clock.now();
      if (now >= due) {
        const std::uint64_t turns = deps_.acceptTurns();
        // An unchanged count skips this ping, and the next try comes a full interval later.
        if (turns != turnsAtPing) deps_.sendWatchdog();
        turnsAtPing = turns;
        // On the grid, so that a late wake-up does not push the next ping back.
        while (due <= now) due += interval;
      }
      deadline = due;
    }
    waitFor(seen, deadline);
  }
}

void ServiceNotifier::waitFor(std::uint64_t seen, platform::Clock::TimePoint deadline) {
  if (!deps_.changes.ended()) {
    const auto now = deps_.clock.now();
    if (deadline <= now) return;
    // Rounded up: with 0.4 ms left, rounding down would give a zero wait and spin until the
    // deadline. Without a deadline the hour merely brings another pass, which sends nothing if the
    // line is the same.
    const auto left = deadline == platform::Clock::TimePoint::max()
                          ? std::chrono::milliseconds(std::chrono::hours(1))
                          : std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    deps_.changes.waitChanged(seen, left);
    return;
  }
  // The notice ended with the manager's streams; the pings go on until the end.
  MutexLock lock(mu_);
  // stop_ is tested under the mutex the wait releases, so a stop() just before cannot be missed.
  // An early wake-up is harmless, as run() checks everything again.
  if (!stop_ && deadline != platform::Clock::TimePoint::max())
    deps_.clock.waitUntil(lock, mu_, stopped_, deadline);
  else if (!stop_)
    lock.wait(stopped_);
}

void ServiceNotifier::stop() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  // run() may be asleep on either stopped_ or the change notice, so both are woken, after stop_ is
  // set. Calling stop() from one of run()'s own callbacks would deadlock.
  stopped_.notify_all();
  deps_.changes.notify();
  MutexLock lock(mu_);
  while (running_) lock.wait(stopped_);
}

Result<std::shared_ptr<ServiceNotifier>> startServiceNotifier(StatusRecord& status, Supervisor& supervisor,
                                                              std::function<std::uint64_t()> acceptTurns) {
  auto notifier = std::make_shared<ServiceNotifier>(ServiceNotifier::Dependencies{
      status.changes(),
      [&status, &supervisor] {
        return serviceStatusLine(status.getStatus(), supervisor.lastPublishedChildPid(),
                                 supervisor.restartPolicy().snapshot().nextRestartIn.has_value());
      },
      std::move(acceptTurns),
      [](const std::string& line) { platform::notifyStatus(line); },
      [] { platform::notifyWatchdog(); },
      platform::watchdogInterval(),
      platform::systemClock(),
  });
  // The thread's copy of the pointer keeps the notifier alive until run() returns, so dropping the
  // returned one does not end it; stop() does.
  const Status started = platform::startThread([notifier] {
    try {
      notifier->run();
    } catch (...) {
      // No more pings: the service manager's watchdog restarts the manager.
    }
  });
  if (!started.ok()) return started;
  return notifier;
}

}  // namespace garrowin
