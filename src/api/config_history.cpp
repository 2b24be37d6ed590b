// GET /api/config/history (the versions), GET /api/config/history/N (one
// version's text) and POST /api/config/restore (a version written back).
#include <nlohmann/json.hpp>

#include <charconv>
#include <optional>
#include <string>

#include "api/config_write.h"
#include "api/handlers.h"
#include "api/json.h"
#include "api/reply.h"
#include "manager/config_history.h"
#include "manager/log_sink.h"
#include "platform/clock.h"

namespace garrowin::api {
namespace {

// A request path equal to this gets the list. A longer one is read as this prefix, one slash and
// an id, so the constant also fixes where the id starts.
constexpr std::string_view kHistoryPath = "/api/config/history";

// The members "missing", "last_good" and "failed" are left out when they do not apply, rather than
// sent as false or null, so a reader of the reply must treat each as optional.
std::string renderHistory(const ConfigHistory::Summary& s) {
  JsonWriter w;
  w.beginObject().key("versions").beginArray();
  for (const ConfigHistory::Version& v : s.versions) {
    w.beginObject()
        .key("id").value(static_cast<std::int64_t>(v.id))
        .key("at").value(platform::localRfc3339(v.at))
        .key("bytes").value(static_cast<std::int64_t>(v.bytes))
        .key("etag").value(v.etag)
        .key("source").value(sourceText(v.source))
        .key("author").value(v.author)
        .key("note").value(v.note);
    if (v.missing) w.key("missing").value(true);
    w.endObject();
  }
  w.endArray();
  if (s.lastGood) w.key("last_good").value(static_cast<std::int64_t>(*s.lastGood));
  if (s.failure) {
    w.key("failed")
        .beginObject()
        .key("id").value(static_cast<std::int64_t>(s.failure->id))
        .key("last_good").value(static_cast<std::int64_t>(s.failure->lastGood))
        .key("at").value(platform::localRfc3339(s.failure->at))
        .endObject();
  }
  return w.endObject().finish();
}

// A version id: decimal digits only, from 1.
std::optional<std::uint64_t> parseId(std::string_view text) {
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // from_chars stops at the first character that is not a digit, so "12x" parses as 12 but leaves
  // `end` short of the text's end and is refused. A sign or an empty text fails outright, and a
  // number beyond 64 bits sets `ec`. Leading zeros pass: "007" is 7.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || id == 0) return std::nullopt;
  return id;
}

std::string notHeld(std::uint64_t id) { return "no version " + std::to_string(id) + " is held"; }

// On false the 405 reply is already in `res`, so the caller must return without writing another.
bool readMethodOnly(const http::Request& req, http::Response& res) {
  if (req.method == "GET" || req.method == "HEAD") return true;
  http::writeError(res, 405, "Method not allowed");
  res.set("Allow", "GET, HEAD");
  return false;
}

}  // namespace

// Needs a path that is kHistoryPath itself or continues past it: on a shorter one the substr below
// would throw std::out_of_range.
void handleConfigHistory(ConfigHistory& history, const http::Request& req, http::Response& res) {
  if (!readMethodOnly(req, res)) return;
  if (req.path == kHistoryPath) {
    writeJson(res, renderHistory(history.summary()));
    return;
  }
  // "/api/config/history/N"
  const std::string_view rest = std::string_view(req.path).substr(kHistoryPath.size() + 1);
  const std::optional<std::uint64_t> id = parseId(rest);
  // A malformed id skips the lookup, and both failures end in the 404 below, told apart only by
  // the message.
  const std::optional<ConfigHistory::Version> v = id ? history.version(*id) : std::nullopt;
  if (!v) {
    http::writeError(res, 404, id ? notHeld(*id) : "not a version id: " + std::string(rest));
    return;
  }
  JsonWriter w;
  w.reserve(v->content.size() + 32);
  w.beginObject().key("id").value(static_cast<std::int64_t>(v->id)).key("content").value(v->content);
  if (v->missing) w.key("missing").value(true);
  writeJson(res, w.endObject().finish());
}

void handleConfigRestore(const ConfigFile& config, const http::Request& req, http::Response& res) {
  if (!requirePost(req, res)) return;
  // With exceptions off, a syntax error gives a discarded value, which is not an object, so the
  // checks below turn it into a 400.
  const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  const auto member = body.is_object() ? body.find("id") : body.end();
  // The order matters: `member` is dereferenced only once it is known not to be end(). The
  // unsigned test refuses -1, 1.0 and "3", which nlohmann holds as other types.
  if (body.is_discarded() || !body.is_object() || member == body.end() || !member->is_number_unsigned() ||
      member->get<std::uint64_t>() == 0) {
    http::writeError(res, 400, "expected {\"id\":N} with the id of a held version");
    return;
  }
  std::string note;
  // A null note counts as none given, and `note` stays empty.
  if (const auto given = body.find("note"); given != body.end() && !given->is_null()) {
    if (!given->is_string()) {
      http::writeError(res, 400, "\"note\" must be a text");
      return;
    }
    note = given->get<std::string>();
    if (const Status fits = checkNote(note); !fits.ok()) {
      http::writeError(res, 400, fits.message());
      return;
    }
  }
  const std::uint64_t id = member->get<std::uint64_t>();
  const std::optional<ConfigHistory::Version> v = config.history.version(id);
  if (!v) {
    http::writeError(res, 404, notHeld(id));
    return;
  }
  // Such a version stands for an absent file, and writing its content back would create one
  // instead.
  if (v->missing) {
    http::writeError(res, 409, "version " + std::to_string(id) + " records that the file did not exist");
    return;
  }
  // This is the save's own path, so a stale If-Match ends in 412 here too, and the log lines below
  // are reached only once the file is replaced.
  if (const Status written = writeConfig(config, req, res, v->content, ConfigHistory::Source::Restored, note);
      !written.ok()) {
    writeConfigError(res, written);
    return;
  }
  config.log.appendLog("Configuration restored (version " + std::to_string(id) + ")");
  config.log.appendAction(actionLine(actorOf(req), "configuration restored (version " + std::to_string(id) + ")"));
  writeJson(res, messageObject("message", "Configuration restored"));
}

}  // namespace garrowin::api
