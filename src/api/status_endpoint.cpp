// GET /api/status: the status, dev mode, the paths and ports and the
// child's pid; the event stream renders the same reply from its own reads.
#include "api/handlers.h"
#include "api/json.h"
#include "api/reply.h"
#include "manager/gui.h"
#include "supervisor/supervisor.h"

namespace garrowin::api {

std::string renderStatus(const GUI& gui, ServiceStatus status, int pid, bool devMode) {
  JsonWriter w;
  w.beginObject()
      .key("status").value(statusText(status))
      .key("dev_mode").value(devMode)
      .key("config_path").value(gui.configPath)
      .key("server_port").value(gui.serverPort);
  if (pid != 0) w.key("pid").value(pid);
  return w.endObject().finish();
}

void handleStatus(GUI& gui, Supervisor& supervisor, const http::Request&, http::Response& res) {
  // Waits while a start or stop procedure runs, so neither the id nor the
  // status is stale: a poll made during a stop answers "stopped".
  const Supervisor::Shown shown = supervisor.shown();
  writeJson(res, renderStatus(gui, shown.status, shown.pid, gui.devModeOn()));
}

}  // namespace garrowin::api
