// The control endpoints: each checks the method, checks and changes the
// status under one exclusive hold, logs, hands the work to a background task
// and replies at once; the outcome shows later in the status and the log.
#include <optional>
#include <string>

#include "api/handlers.h"
#include "api/reply.h"
#include "http/message.h"
#include "manager/gui.h"
#include "supervisor/supervisor.h"

namespace garrowin::api {
namespace {

// Hands `procedure` to a background task; true when it runs. Otherwise the
// request was not carried out: the failure is logged and the reply is 503
// with the reason, and the caller puts back the status it set.
bool runInBackground(GUI& gui, http::Response& res, void (*procedure)(GUI&)) {
  const std::string error = gui.tasks.spawn([&gui, procedure] { procedure(gui); });
  if (error.empty()) return true;
  gui.appendLog("ERROR: Failed to start a background task: " + error);
  http::writeError(res, 503, "Failed to start a background task: " + error);
  return false;
}

}  // namespace

void handleStart(GUI& gui, const http::Request& req, http::Response& res) {
  if (!requirePost(req, res)) return;
  // Checked and set under one hold, so of two simultaneous starts one wins.
  const std::optional<ServiceStatus> before =
      gui.setStatusUnless(ServiceStatus::Running, ServiceStatus::Starting, ServiceStatus::Starting);
  if (!before) {
    writeRefusal(res, messageObject("error", "Server already running"));
    return;
  }
  gui.supervision.operatorRequest();
  gui.appendLog("Starting Garrowin server...");
  if (!runInBackground(gui, res, startServer)) {
    // Unless a procedure has changed the status since.
    gui.replaceStatus(ServiceStatus::Starting, *before);
    return;
  }
  writeJson(res, messageObject("message", "Starting server..."));
}

void handleStop(GUI& gui, const http::Request& req, http::Response& res) {
  if (!requirePost(req, res)) return;
  ServiceStatus before = ServiceStatus::Running;
  if (gui.replaceStatus(ServiceStatus::Running, ServiceStatus::Stopping)) {
    gui.supervision.operatorRequest();
  } else if (gui.supervision.cancelPendingRestart()) {
    // No child while an automatic restart waits, but the stop cancels it;
    // the stop procedure still runs, so a launch already under way is
    // stopped as well.
    before = ServiceStatus::Stopped;
    gui.setStatus(ServiceStatus::Stopping);
  } else {
    writeRefusal(res, messageObject("error", "Server not running"));
    return;
  }
  gui.appendLog("Stopping server...");
  if (!runInBackground(gui, res, stopServer)) {
    gui.replaceStatus(ServiceStatus::Stopping, before);
    return;
  }
  writeJson(res, messageObject("message", "Stopping server..."));
}

void handleRestart(GUI& gui, const http::Request& req, http::Response& res) {
  if (!requirePost(req, res)) return;
  gui.supervision.operatorRequest();
  gui.appendLog("Restarting server...");
  if (!runInBackground(gui, res, restartServer)) return;  // the status was not changed
  writeJson(res, messageObject("message", "Restarting server..."));
}

}  // namespace garrowin::api
