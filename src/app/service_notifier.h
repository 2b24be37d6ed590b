// What the service manager hears while the manager serves: a status line at
// each change of what the protection server is doing, and the watchdog's
// ping at its interval, sent only while the manager can show it is alive.
//
// A ping proves two things: the server's accept loop went round since the
// last ping (its pulse, http::ServerOptions::pulse, makes it turn while no
// connection comes), and the supervisor's state could be read, on this
// thread, right before it. Nothing read here waits for a start or stop
// procedure (the status, the pid as last published, the restart policy's
// facts), so a stop that holds the supervisor through its 5 s grace period
// costs no ping; a wedged accept loop or a lock that is never let go does,
// and the service manager then restarts the manager.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "manager/change_notice.h"
#include "manager/status_record.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/status.h"

namespace garrowin {

class Supervisor;

// "Protection server running (PID 4242)", "Protection server stopped", ...
// for the status and the pid of the child as last published (0: none);
// `restartPending` while an automatic restart waits.
std::string serviceStatusLine(ServiceStatus status, int pid, bool restartPending);

class ServiceNotifier {
 public:
  struct Dependencies {
    ChangeNotice& changes;                        // poked at every change of what describe() reads
    std::function<std::string()> describe;        // the status line now
    std::function<std::uint64_t()> acceptTurns;   // http::Server::turns
    std::function<void(const std::string&)> sendStatus;
    std::function<void()> sendWatchdog;
    std::chrono::microseconds watchdogInterval;   // 0: no pings
    platform::Clock& clock;
  };
  explicit ServiceNotifier(Dependencies deps);

  // Until stop(): sends the status line at once and again whenever it
  // changes, and pings every interval while the accept loop turns.
  void run();
  // Ends run() and waits until it has returned, so that nothing it reads is
  // used any more; a run() that begins later returns at once.
  void stop();

 private:
  // Waits until `deadline`, a change after `seen` (while the notice lasts) or stop().
  void waitFor(std::uint64_t seen, platform::Clock::TimePoint deadline);

  Dependencies deps_;
  Mutex mu_;  // a leaf
  std::condition_variable stopped_;  // with mu_
  bool stop_ GW_GUARDED_BY(mu_) = false;
  bool running_ GW_GUARDED_BY(mu_) = false;
};

// The notifier of `status` and `supervisor` for the system's service manager,
// running on a thread of its own; `acceptTurns` is the server's, so the
// notifier must be stopped before the server goes. Unavailable when no
// thread could be had.
Result<std::shared_ptr<ServiceNotifier>> startServiceNotifier(StatusRecord& status, Supervisor& supervisor,
                                                              std::function<std::uint64_t()> acceptTurns);

}  // namespace garrowin
