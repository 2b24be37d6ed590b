// The manager's shared record: the status (StatusRecord), the log, the task
// group, the configuration history and the fixed paths and ports. Every
// handler and background task works on the same GUI, which lives for the
// whole process. The child and everything about it are not here: they
// belong to the supervisor (supervisor/supervisor.h), which sees the record
// only as its status, its log, its task group and its configuration history.
//
// Lock order: the supervisor's procMu may be held while statusMu or logsMu
// is taken; statusMu and logsMu are never held together. The compiler checks
// the guards (clang -Wthread-safety): a field used without its lock fails
// that build.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manager/config_history.h"
#include "manager/event_hub.h"
#include "manager/log_buffer.h"
#include "manager/log_consumer.h"
#include "manager/log_sink.h"
#include "manager/status_record.h"
#include "manager/tasks.h"
#include "platform/mutex.h"
#include "platform/thread_start.h"

namespace garrowin {

// Where the record looks for its files: `baseDir` is the manager's directory
// ("" when unknown: the configuration path becomes "config.yaml" and the
// protection server is looked up by bare name), `guiPort` the panel's port.
// The record's settings are these, fixed at its construction.
struct GUIOptions {
  std::string baseDir;
  std::string guiPort = "9090";
  platform::ThreadStarter startThread = platform::startThread;  // for the tasks
};

struct GUI final : StatusRecord, LogSink {
  // The settings come from `options`, fixed for the record's life (read
  // without a lock); the background tasks get their threads from its
  // `startThread`.
  explicit GUI(const GUIOptions& options = {});

  const std::string configPath;
  const std::string serverPort = "8080";
  const std::string guiPort;

  // Taken only inside the functions below; never together with statusMu.
  mutable SharedMutex logsMu;
  LogBuffer logs GW_GUARDED_BY(logsMu);

  // Beyond the record proper: where the protection server is looked for
  // (the manager's own directory; empty when unknown) and the background tasks.
  const std::string baseDir;
  TaskGroup tasks;

  // The configuration texts seen during this run and the one that last ran
  // well; its own leaf lock (see config_history.h).
  ConfigHistory configHistory;

  // The supervision events: the newest for the event streams, and the
  // queue of the event command (see event_hub.h); its own leaf lock.
  EventHub events{*this, changes()};

  // Adds one line to the log; safe from any thread, never while statusMu is held.
  // Every consumer gets it too, in the ring's order.
  void appendLog(std::string_view message) override;
  void appendWarning(std::string_view message) override;
  // To the consumers only, in the ring's order, never into the ring.
  void appendAction(std::string_view message) override;
  // Adds several lines under one hold of logsMu, in order, with one time.
  void appendLogs(const std::vector<std::string_view>& messages) override;
  // Grows with every append: equal versions mean an unchanged log. It is the
  // sequence number of the newest line (see LogBuffer).
  std::uint64_t logVersion() const;
  // For log streams: waits until the log holds a line numbered above `seq`,
  // `limit` passes or endStreams() is called. True when there is a line.
  bool waitForLogAfter(std::uint64_t seq, std::chrono::milliseconds limit) const
      GW_NO_THREAD_SAFETY_ANALYSIS;
  // Ends every stream for good, log and event streams alike (the manager is
  // ending, or its server closes): wakes the waiters of waitForLogAfter and
  // of changes().
  void endStreams();
  bool streamsEnded() const { return streamsEnded_.load(); }

  // The ring as the last image of the manager left it (LogBuffer::restore),
  // before any line of this one.
  void restoreLog(std::uint64_t version, std::vector<std::string> lines);
  // Calls `fn(const LogBuffer&)` with the log held exclusively: no line can
  // be appended until it returns (a swap's image of the ring, kept still
  // until the exec). `fn` must not append.
  template <typename Fn>
  void holdLogStill(Fn&& fn) GW_EXCLUDES(logsMu) {
    WriterLock lock(logsMu);
    fn(static_cast<const LogBuffer&>(logs));
  }

  // Adds a consumer of every line appended from now on (see log_consumer.h);
  // it must outlive the record's appends.
  void addLogConsumer(LogConsumer& consumer);
  // The count of lines the log file dropped, from `count` (set at start-up,
  // when there is a file); 0 without one.
  void setLogFileDropCount(std::function<std::uint64_t()> count) { logFileDropped_ = std::move(count); }
  std::uint64_t logFileDroppedLines() const { return logFileDropped_ ? logFileDropped_() : 0; }

 private:
  void append(std::string_view message, bool warning);

  std::vector<LogConsumer*> consumers_ GW_GUARDED_BY(logsMu);
  std::function<std::uint64_t()> logFileDropped_;  // fixed before serving
  mutable std::condition_variable_any logsChanged_;  // with logsMu
  std::atomic<bool> streamsEnded_{false};

 public:
  // Calls `fn(const LogBuffer&)` with the log held shared, so a reply can be
  // rendered from the ring without a copy. `fn` must take no other lock.
  template <typename Fn>
  void readLogs(Fn&& fn) const GW_EXCLUDES(logsMu) {
    ReaderLock lock(logsMu);
    fn(logs);
  }
};

// The record with its initial values, for the running executable.
std::unique_ptr<GUI> NewGUI();
// The same for a chosen directory and port (used by tests).
std::unique_ptr<GUI> NewGUI(const GUIOptions& options);

}  // namespace garrowin
