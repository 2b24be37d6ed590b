// GET /api/config (the file's text with its ETag), POST /api/config/save
// (If-Match guarded, recorded in the history) and POST /api/config/check
// (a syntax check that writes nothing).
#include <cstdint>
#include <cstdio>
#include <optional>

#include "api/config_write.h"
#include "api/default_config.h"
#include "api/handlers.h"
#include "api/json.h"
#include "api/reply.h"
#include "api/save_body.h"
#include "api/yaml_check.h"
#include "manager/log_sink.h"
#include "platform/files.h"
#include "platform/mutex.h"

namespace garrowin::api {
namespace {

// What the configuration reply offers: the file, or the default text when
// there is none (offered, not written: the file stays absent).
Result<std::string> offeredConfig(const ConfigFile& config) {
  Result<std::string> file = platform::readWholeFile(config.path);
  const std::optional<ConfigHistory::Text> text = ConfigHistory::Text::fromRead(file);
  if (!text) return file.status();
  config.history.observe(*text);
  if (text->missing) return std::string(defaultConfigText());
  return std::move(file.value());
}

// If-Match as RFC 9110 reads it: "*" or a list of entity tags, compared
// strongly (a weak tag never matches).
bool ifMatchHolds(std::string_view header, std::string_view current) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t comma = header.find(',', pos);
    std::string_view item = header.substr(pos, comma == std::string_view::npos ? header.size() - pos
                                                                               : comma - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*" || item == current) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

// Saves are serialised so that an If-Match check and the write it allows
// see the same file. Process-wide: there is one configuration file.
Mutex& saveMu() {
  static Mutex mu;
  return mu;
}

// The save body with its text, or why the body is refused (with 400).
Result<SaveBody> decodeContent(const http::Request& req) {
  Result<SaveBody> body = decodeSaveBody(req.body);
  if (!body.ok()) return body.status();
  // One malformed request from a script must not wipe the configuration;
  // an explicit "" still empties it.
  if (!body.value().present) return Status::failed("missing \"content\" in the request body");
  if (Status note = checkNote(body.value().note); !note.ok()) return note;
  return body;
}

}  // namespace

void handleConfig(const ConfigFile& config, const http::Request&, http::Response& res) {
  const Result<std::string> offered = offeredConfig(config);
  if (!offered.ok()) {
    http::writeError(res, 500, offered.status().message());
    return;
  }
  const std::string& content = offered.value();
  JsonWriter w;
  w.reserve(content.size() + config.path.size() + 32);
  writeJson(res, w.beginObject().key("content").value(content).key("path").value(config.path)
                     .endObject().finish());
  res.set("ETag", configEntityTag(content));
}

Status checkNote(const std::string& note) {
  std::size_t characters = 0;
  for (unsigned char c : note) characters += (c & 0xC0) != 0x80;
  if (characters > ConfigHistory::kMaxNoteCharacters)
    return Status::failed("the note is longer than " + std::to_string(ConfigHistory::kMaxNoteCharacters) +
                          " characters");
  return Status();
}

Status writeConfig(const ConfigFile& config, const http::Request& req, http::Response& res, const std::string& content,
                   ConfigHistory::Source source, const std::string& note) {
  {
    MutexLock lock(saveMu());
    if (req.hasHeader("If-Match")) {
      const Result<std::string> current = offeredConfig(config);
      if (!current.ok()) return current.status();
      if (!ifMatchHolds(req.header("If-Match"), configEntityTag(current.value())))
        return Status::error(Status::Code::Conflict, "the configuration changed since it was loaded");
    }
    if (Status written = platform::replaceFileContent(config.path, content); !written.ok()) return written;
    // Under the save lock, so the history's order is the file's.
    config.history.written(content, source, actorOf(req), note);
  }
  // The tag of what is now on disk, so the page can save again without a reload.
  res.set("ETag", configEntityTag(content));
  return Status();
}

void writeConfigError(http::Response& res, const Status& failed) {
  http::writeError(res, failed.code() == Status::Code::Conflict ? 412 : 500, failed.message());
}

void handleConfigSave(const ConfigFile& config, const http::Request& req, http::Response& res) {
  if (!requirePost(req, res)) return;
  const Result<SaveBody> body = decodeContent(req);
  if (!body.ok()) {
    http::writeError(res, 400, body.status().message());
    return;
  }
  if (const Status written =
          writeConfig(config, req, res, body.value().content, ConfigHistory::Source::Saved, body.value().note);
      !written.ok()) {
    writeConfigError(res, written);
    return;
  }
  config.log.appendLog("Configuration saved");
  config.log.appendAction(actionLine(actorOf(req), "configuration saved"));
  writeJson(res, messageObject("message", "Configuration saved"));
}

void handleConfigCheck(const http::Request& req, http::Response& res) {
  if (!requirePost(req, res)) return;
  const Result<SaveBody> body = decodeContent(req);
  if (!body.ok()) {
    http::writeError(res, 400, body.status().message());
    return;
  }
  const YamlCheck check = checkYaml(body.value().content);
  if (!check.available) {
    http::writeError(res, 501, "the syntax check is not available in this build");
    return;
  }
  JsonWriter w;
  w.beginObject().key("valid").value(check.valid);
  if (!check.valid) {
    w.key("line").value(check.line).key("column").value(check.column).key("message").value(check.message);
  }
  writeJson(res, w.endObject().finish());
}

}  // namespace garrowin::api
