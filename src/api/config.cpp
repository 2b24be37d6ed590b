#include "api/default_config.h"
#include "api/handlers.h"
#include "api/json.h"
#include "api/reply.h"
#include "api/save_body.h"
#include "manager/gui.h"
#include "platform/files.h"

namespace garrowin::api {

void handleConfig(GUI& gui, const http::Request&, http::Response& res) {
  platform::FileRead file = platform::readWholeFile(gui.configPath);
  std::string_view content;
  if (file.ok) {
    content = file.content;
  } else if (file.missing) {
    content = defaultConfigText();  // offered, not written: the file stays absent
  } else {
    http::writeError(res, 500, file.error);
    return;
  }
  JsonWriter w;
  w.reserve(content.size() + gui.configPath.size() + 32);
  writeJson(res, w.beginObject().key("content").value(content).key("path").value(gui.configPath)
                     .endObject().finish());
}

void handleConfigSave(GUI& gui, const http::Request& req, http::Response& res) {
  if (!requirePost(req, res)) return;
  SaveBody body = decodeSaveBody(req.body);
  if (!body.ok) {
    http::writeError(res, 400, body.error);
    return;
  }
  if (!body.present) {
    // One malformed request from a script must not wipe the configuration;
    // an explicit "" still empties it.
    http::writeError(res, 400, "missing \"content\" in the request body");
    return;
  }
  const std::string error = platform::replaceFileContent(gui.configPath, body.content);
  if (!error.empty()) {
    http::writeError(res, 500, error);
    return;
  }
  gui.appendLog("Configuration saved");
  writeJson(res, messageObject("message", "Configuration saved"));
}

}  // namespace garrowin::api
