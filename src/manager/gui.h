// The manager's one state record. Every handler and background task works on
// the same GUI, which lives for the whole process.
//
// Lock order: procMu may be held while statusMu, logsMu or graceMu is taken;
// statusMu and logsMu are never held together, and neither is held while
// procMu is taken. Only the start and stop procedures hold procMu for long.
// The compiler checks the guards (clang -Wthread-safety): a field used
// without its lock fails that build.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/config_history.h"
#include "manager/log_buffer.h"
#include "manager/supervision.h"
#include "manager/tasks.h"
#include "platform/mutex.h"

namespace garrowin {

struct ChildRecord;  // defined by the supervisor

enum class ServiceStatus { Stopped, Starting, Running, Stopping, Error };

// "stopped", "starting", "running", "stopping" or "error".
const char* statusText(ServiceStatus s);

struct GUI {
  // The supervisor's lock (only supervisor/ takes it): serverProc, and whole
  // start and stop procedures. Taken before statusMu, logsMu and graceMu.
  Mutex procMu;
  std::shared_ptr<ChildRecord> serverProc GW_GUARDED_BY(procMu);

  // Taken only inside the functions below; never together with logsMu.
  mutable SharedMutex statusMu GW_ACQUIRED_AFTER(procMu);
  ServiceStatus status GW_GUARDED_BY(statusMu) = ServiceStatus::Stopped;

  std::string configPath;                   // fixed after start-up
  std::string serverPort = "8080";
  std::string guiPort = "9090";

  // Taken only inside the functions below; never together with statusMu.
  mutable SharedMutex logsMu GW_ACQUIRED_AFTER(procMu);
  LogBuffer logs GW_GUARDED_BY(logsMu);

  std::atomic<bool> devMode{false};
  // Which child's readers may set devMode: a launch's number, taken when it
  // starts and moved on by every stop, so that a stopped child's last lines
  // never set the flag after the stop has cleared it.
  std::uint64_t devModeLaunch GW_GUARDED_BY(statusMu) = 0;

  // Beyond the record proper: where the protection server is looked for
  // (the manager's own directory; empty when unknown), the background tasks,
  // and whether the manager is ending (no new child may be launched then).
  std::string baseDir;
  TaskGroup tasks;
  std::atomic<bool> shuttingDown{false};

  // The keep-running switch and what the dashboard shows of the child's
  // launches and exits; it has its own leaf lock (see supervision.h).
  Supervision supervision;

  // The configuration texts seen during this run and the one that last ran
  // well; its own leaf lock (see config_history.h).
  ConfigHistory configHistory;

  // The child whose grace period a stop procedure is in, so that
  // forceKillNow can cut it short without procMu (which the stop holds),
  // and whether it asked for that. A leaf: held for a few instructions.
  Mutex graceMu GW_ACQUIRED_AFTER(procMu);
  std::shared_ptr<ChildRecord> graceChild GW_GUARDED_BY(graceMu);
  bool forceKill GW_GUARDED_BY(graceMu) = false;

  // Adds one line to the log; safe from any thread, never while statusMu is held.
  void appendLog(std::string_view message);
  // Adds several lines under one hold of logsMu, in order, with one time.
  void appendLogs(const std::vector<std::string_view>& messages);
  // A copy of all lines, oldest first.
  std::vector<std::string> logSnapshot() const;
  // Grows with every append: equal versions mean an unchanged log. It is the
  // sequence number of the newest line (see LogBuffer).
  std::uint64_t logVersion() const;
  // For log streams: waits until the log holds a line numbered above `seq`,
  // `limit` passes or endLogStreams() is called. True when there is a line.
  bool waitForLogAfter(std::uint64_t seq, std::chrono::milliseconds limit) const
      GW_NO_THREAD_SAFETY_ANALYSIS;
  // Wakes every waiter of waitForLogAfter for good (the manager is ending,
  // or its server closes).
  void endLogStreams();
  bool logStreamsEnded() const { return logStreamsEnded_.load(); }

 private:
  mutable std::condition_variable_any logsChanged_;  // with logsMu
  std::atomic<bool> logStreamsEnded_{false};

 public:
  // Calls `fn(const LogBuffer&)` with the log held shared, so a reply can be
  // rendered from the ring without a copy. `fn` must take no other lock.
  template <typename Fn>
  void readLogs(Fn&& fn) const GW_EXCLUDES(logsMu) {
    ReaderLock lock(logsMu);
    fn(logs);
  }

  ServiceStatus getStatus() const;
  void setStatus(ServiceStatus s);
  // Sets `next` only if the status is still `expected`; true when it did.
  bool replaceStatus(ServiceStatus expected, ServiceStatus next);
  // Sets `next` unless the status is `refusedA` or `refusedB`, checked and
  // set under one hold; returns the status before, or nothing when refused.
  std::optional<ServiceStatus> setStatusUnless(ServiceStatus refusedA, ServiceStatus refusedB,
                                               ServiceStatus next);

  // For a new child: its readers may set devMode with the number returned.
  std::uint64_t startDevModeLaunch();
  // Sets devMode, if `launch` is still the current one (its child is the
  // current child and has not been stopped).
  void setDevModeFor(std::uint64_t launch);
  // The end of a stop: status `s` and dev mode off, under one hold of
  // statusMu, and no earlier child's reader may set dev mode again.
  void endDevModeLaunch(ServiceStatus s);
};

// Where the record looks for its files: `baseDir` is the manager's directory
// ("" when unknown: the configuration path becomes "config.yaml" and the
// protection server is looked up by bare name).
struct GUIOptions {
  std::string baseDir;
  std::string guiPort = "9090";
};

// The record with its initial values, for the running executable.
std::unique_ptr<GUI> NewGUI();
// The same for a chosen directory and port (used by tests).
std::unique_ptr<GUI> NewGUI(const GUIOptions& options);

// The executable's directory joined with "config.yaml", or "config.yaml".
std::string getDefaultConfigPath();

}  // namespace garrowin
