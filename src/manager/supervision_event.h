// Supervision events: the moments of the protection server's supervision
// that an operator wants to hear of, even with no tab of the panel open (a
// start, an end, a hang, a restart, a configuration that broke it). The
// supervisor tells them, once each and in order, to the EventSink it is
// given, at the place where it writes the log line that announces them;
// the event command (supervisor/event_command.h) and the page's
// notifications (through GET /api/events) are its consumers.
#pragma once
#include <cstdint>
#include <string>

#include "manager/actor.h"
#include "manager/log_sink.h"
#include "manager/status_record.h"

namespace garrowin {

struct SupervisionEvent {
  enum class Kind {
    Started,       // a launch is running
    Stopped,       // an operator's stop or restart, the manager's end, or the hang's restart ended it
    Exited,        // it ended by itself with status 0
    Crashed,       // it ended by itself in failure, or a start failed
    NotAnswering,  // the web interface probe: no answer any more
    Answering,     // the web interface probe: answering again
    Restarting,    // keep running will start it again after the delay
    ConfigFailed,  // it failed with a configuration changed since it last ran well
  };
  Kind kind = Kind::Started;
  ServiceStatus status = ServiceStatus::Stopped;  // the status after the event
  int pid = 0;                                    // the server's, 0 when there is none
  std::string exit;                               // how it ended, as in the log ("exit status 3"); "" if not an end
  bool afterHang = false;  // a restart (or the end before it) of a server stopped for its silence
  std::string message;     // the log line that announced it
  // Whose action it was: the account that asked for the start or stop,
  // or "service" for what the manager did by itself (and what the server did).
  std::string actor = kServiceActor;
  // Stamped by the sink that receives it:
  std::uint64_t id = 0;    // 1, 2, ... in the order told
  std::int64_t time = 0;   // Unix seconds
};

// "started", "stopped", "exited", "crashed", "not_answering", "answering",
// "restarting", "config_failed".
const char* eventKindName(SupervisionEvent::Kind kind);

// The kind of a child's end: stopped when a stop was asked for it, exited
// with status 0, crashed otherwise.
SupervisionEvent::Kind endEventKind(bool stopRequested, bool success);

class EventSink {
 public:
  // Called in the order of the events, under the supervisor's procMu or
  // the web probe's lock: takes only leaf locks and the log's, and waits for
  // nothing.
  virtual void supervisionEvent(SupervisionEvent event) = 0;

 protected:
  ~EventSink() = default;
};

// Appends `line` to `log` and tells the event of `kind` with `line` as its
// message to `events`, when there is a sink: the one call at each place
// where a line that announces an event is written.
void logEvent(LogSink& log, EventSink* events, const std::string& line, SupervisionEvent::Kind kind,
              ServiceStatus status, int pid = 0, const std::string& exit = "", bool afterHang = false,
              const std::string& actor = kServiceActor);
// The same for a line the log writes as a warning.
void logWarningEvent(LogSink& log, EventSink* events, const std::string& line, SupervisionEvent::Kind kind,
                     ServiceStatus status, int pid = 0, const std::string& exit = "", bool afterHang = false,
                     const std::string& actor = kServiceActor);

}  // namespace garrowin
