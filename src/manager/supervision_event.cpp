#include "manager/supervision_event.h"

#include <utility>

namespace garrowin {

const char* eventKindName(SupervisionEvent::Kind kind) {
  switch (kind) {
    case SupervisionEvent::Kind::Started: return "started";
    case SupervisionEvent::Kind::Stopped: return "stopped";
    case SupervisionEvent::Kind::Exited: return "exited";
    case SupervisionEvent::Kind::Crashed: return "crashed";
    case SupervisionEvent::Kind::NotAnswering: return "not_answering";
    case SupervisionEvent::Kind::Answering: return "answering";
    case SupervisionEvent::Kind::Restarting: return "restarting";
    case SupervisionEvent::Kind::ConfigFailed: return "config_failed";
  }
  return "unknown";
}

SupervisionEvent::Kind endEventKind(bool stopRequested, bool success) {
  // The request is tested first: a child killed by a stop may end with `success` false, and (true,
  // false) must give Stopped, not Crashed.
  if (stopRequested) return SupervisionEvent::Kind::Stopped;
  return success ? SupervisionEvent::Kind::Exited : SupervisionEvent::Kind::Crashed;
}

namespace {

void tell(EventSink* events, const std::string& line, SupervisionEvent::Kind kind, ServiceStatus status, int pid,
          const std::string& exit, bool afterHang, const std::string& actor) {
  if (!events) return;
  SupervisionEvent event;
  event.kind = kind;
  event.status = status;
  event.pid = pid;
  event.exit = exit;
  event.afterHang = afterHang;
  event.message = line;
  event.actor = actor;
  events->supervisionEvent(std::move(event));
}

}  // namespace

void logEvent(LogSink& log, EventSink* events, const std::string& line, SupervisionEvent::Kind kind,
              ServiceStatus status, int pid, const std::string& exit, bool afterHang, const std::string& actor) {
  log.appendLog(line);
  tell(events, line, kind, status, pid, exit, afterHang, actor);
}

void logWarningEvent(LogSink& log, EventSink* events, const std::string& line, SupervisionEvent::Kind kind,
                     ServiceStatus status, int pid, const std::string& exit, bool afterHang,
                     const std::string& actor) {
  log.appendWarning(line);
  tell(events, line, kind, status, pid, exit, afterHang, actor);
}

}  // namespace garrowin
