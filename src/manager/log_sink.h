// Where the supervisor and its readers write the log: the narrow view of
// the record's log that they get instead of the whole record.
#pragma once
#include <string_view>
#include <vector>

namespace garrowin {

// How much a log line matters to whoever reads the log elsewhere (the
// journal): the ring and the page treat every line alike.
enum class LogPriority {
  Error,    // a line that begins "ERROR: "
  Warning,  // something went wrong that is not an error of the manager's
  Info,     // every other line
};

// The priority of `message`, added as an ordinary line or, with `warning`,
// through appendWarning.
inline LogPriority logPriority(std::string_view message, bool warning = false) {
  if (message.substr(0, 7) == "ERROR: ") return LogPriority::Error;
  return warning ? LogPriority::Warning : LogPriority::Info;
}

class LogSink {
 public:
  // Adds one line; safe from any thread, never while statusMu is held.
  virtual void appendLog(std::string_view message) = 0;
  // Adds several lines under one hold of the log's lock, in order, with one time.
  virtual void appendLogs(const std::vector<std::string_view>& messages) = 0;
  // The same as appendLog, for a line that tells of something gone wrong:
  // the server ending by itself with a failure, a forced kill, a web
  // interface that stopped answering, a restart after a hang, a refusal.
  virtual void appendWarning(std::string_view message) { appendLog(message); }
  // A record of who did what ("Action by alice: stop"), for the log's
  // consumers only (the log file, the journal): the ring and the page keep
  // their own lines as they are. Safe from any thread; none by default.
  virtual void appendAction(std::string_view message) { (void)message; }

 protected:
  ~LogSink() = default;
};

}  // namespace garrowin
