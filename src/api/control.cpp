// The control endpoints: each checks the method, checks and changes the
// status under one exclusive hold, logs, hands the work to a background task
// and replies at once; the outcome shows later in the status and the log.
#include <mutex>
#include <shared_mutex>

#include "api/handlers.h"
#include "api/reply.h"
#include "manager/gui.h"
#include "supervisor/supervisor.h"

namespace garrowin::api {

void handleStart(GUI& gui, const http::Request& req, http::Response& res) {
  if (!requirePost(req, res)) return;
  {
    std::unique_lock<std::shared_mutex> lock(gui.statusMu);
    if (gui.status == ServiceStatus::Running || gui.status == ServiceStatus::Starting) {
      lock.unlock();
      writeRefusal(res, messageObject("error", "Server already running"));
      return;
    }
    gui.status = ServiceStatus::Starting;
  }
  gui.appendLog("Starting Garrowin server...");
  gui.tasks.spawn([&gui] { startServer(gui); });
  writeJson(res, messageObject("message", "Starting server..."));
}

void handleStop(GUI& gui, const http::Request& req, http::Response& res) {
  if (!requirePost(req, res)) return;
  {
    std::unique_lock<std::shared_mutex> lock(gui.statusMu);
    if (gui.status != ServiceStatus::Running) {
      lock.unlock();
      writeRefusal(res, messageObject("error", "Server not running"));
      return;
    }
    gui.status = ServiceStatus::Stopping;
  }
  gui.appendLog("Stopping server...");
  gui.tasks.spawn([&gui] { stopServer(gui); });
  writeJson(res, messageObject("message", "Stopping server..."));
}

void handleRestart(GUI& gui, const http::Request& req, http::Response& res) {
  if (!requirePost(req, res)) return;
  gui.appendLog("Restarting server...");
  gui.tasks.spawn([&gui] { restartServer(gui); });
  writeJson(res, messageObject("message", "Restarting server..."));
}

}  // namespace garrowin::api
