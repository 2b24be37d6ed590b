#include <mutex>
#include <shared_mutex>

#include "api/handlers.h"
#include "api/json.h"
#include "api/reply.h"
#include "manager/gui.h"
#include "supervisor/supervisor.h"

namespace garrowin::api {

void handleStatus(GUI& gui, const http::Request&, http::Response& res) {
  const ServiceStatus status = gui.getStatus();
  // Waits while a start or stop procedure runs, so the id is never stale.
  const int pid = reportedChildPid(gui);
  const bool devMode = gui.devMode.load();

  JsonWriter w;
  w.beginObject()
      .key("status").value(statusText(status))
      .key("dev_mode").value(devMode)
      .key("config_path").value(gui.configPath)
      .key("server_port").value(gui.serverPort);
  if (pid != 0) w.key("pid").value(pid);
  writeJson(res, w.endObject().finish());
}

void handleLogs(GUI& gui, const http::Request&, http::Response& res) {
  std::uint64_t version;
  {
    std::shared_lock<std::shared_mutex> lock(gui.logsMu);
    version = gui.logs.version();
  }
  std::shared_ptr<const std::string> cached;
  {
    std::lock_guard<std::mutex> lock(gui.logsReplyMu);
    if (gui.logsReplyVersion == version) cached = gui.logsReply;
  }
  if (cached) {
    writeJson(res, std::move(cached));
    return;
  }

  JsonWriter w;
  {
    // Rendered straight from the ring: no copy of the lines, and the reply
    // shows one consistent state of the log.
    std::shared_lock<std::shared_mutex> lock(gui.logsMu);
    version = gui.logs.version();
    std::size_t size = 16;
    gui.logs.forEach([&](const std::string& l) { size += l.size() + 8; });
    w.reserve(size);
    w.beginObject().key("logs").beginArray();
    gui.logs.forEach([&](const std::string& l) { w.value(l); });
  }
  std::string body = w.endArray().endObject().finish();

  // Large replies (long lines) are not kept: memory matters more there.
  constexpr std::size_t kCacheLimit = 1 << 20;
  if (body.size() > kCacheLimit) {
    writeJson(res, std::move(body));
    return;
  }
  auto rendered = std::make_shared<const std::string>(std::move(body));
  {
    std::lock_guard<std::mutex> lock(gui.logsReplyMu);
    if (!gui.logsReply || version > gui.logsReplyVersion) {
      gui.logsReply = rendered;
      gui.logsReplyVersion = version;
    }
  }
  writeJson(res, std::move(rendered));
}

}  // namespace garrowin::api
