// GET /api/supervision: the keep-running switch, what is known of the
// server's launches and exits, and whether its web interface answers. POST
// sets the switch.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "api/handlers.h"
#include "api/json.h"
#include "api/reply.h"
#include "manager/log_sink.h"
#include "supervisor/supervisor.h"
#include "platform/clock.h"

namespace garrowin::api {
namespace {

// Works on two values read beforehand and touches no shared state. A member without a value is
// left out, not written as null, so a client has to treat `started_at`, `last_exit` and
// `next_restart_in_ms` as optional.
std::string renderSnapshot(const RestartPolicy::Snapshot& s, const WebUiState& web) {
  JsonWriter w;
  w.beginObject().key("keep_running").value(s.keepRunning).key("restarts").value(s.restarts);
  if (s.startedAt) w.key("started_at").value(platform::localRfc3339(*s.startedAt));
  if (s.lastExit) {
    w.key("last_exit")
        .beginObject()
        .key("description").value(s.lastExit->description)
        .key("at").value(platform::localRfc3339(s.lastExit->at))
        .endObject();
  }
  if (s.nextRestartIn) {
    w.key("next_restart_in_ms").value(static_cast<std::int64_t>(s.nextRestartIn->count()));
  }
  w.key("web_ui").beginObject().key("state").value(webUiAnswerText(web.answer));
  // While the answer is Unknown both times are left out, so the reply gives no times for a state
  // that is not known.
  if (web.answer != WebUiState::Answer::Unknown) {
    w.key("since").value(platform::localRfc3339(web.sinceEpochSeconds));
    w.key("checked_at").value(platform::localRfc3339(web.checkedAtEpochSeconds));
  }
  w.endObject();
  return w.endObject().finish();
}

// The switch's new value, or nothing after writing the 400.
std::optional<bool> keepRunningFrom(const std::string& body, http::Response& res) {
  // With exceptions off, bad text gives a discarded value, tested next; the default would throw
  // out of the handler.
  const nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    http::writeError(res, 400, "the request body is not valid JSON");
    return std::nullopt;
  }
  // find() is asked of an object; for an array or a number `member` is end(). The test below looks
  // at that first, so `member` is dereferenced only when it points at an element.
  // `{"keep_running":1}` also gets the 400, since a number is not taken for a boolean.
  const auto member = value.is_object() ? value.find("keep_running") : value.end();
  if (!value.is_object() || member == value.end() || !member->is_boolean()) {
    http::writeError(res, 400, "expected {\"keep_running\":true} or {\"keep_running\":false}");
    return std::nullopt;
  }
  return member->get<bool>();
}

}  // namespace

void handleSupervision(LogSink& log, Supervisor& supervisor, const http::Request& req, http::Response& res) {
  RestartPolicy& policy = supervisor.restartPolicy();
  if (req.method == "POST") {
    const std::optional<bool> on = keepRunningFrom(req.body, res);
    if (!on) return;
    if (policy.setKeepRunning(*on) != *on) {
      log.appendLog(*on ? "Keep running: on" : "Keep running: off");
      log.appendAction(actionLine(actorOf(req), *on ? "keep running on" : "keep running off"));
    }
  } else if (req.method != "GET" && req.method != "HEAD") {
    http::writeError(res, 405, "Method not allowed");
    res.set("Allow", "GET, HEAD, POST");
    return;
  }
  // A POST renders after the switch is set, so its reply shows the state that follows from it.
  writeJson(res, renderSupervision(supervisor));
}

// The two parts come from separate calls and may be from slightly different moments.
std::string renderSupervision(Supervisor& supervisor) {
  return renderSnapshot(supervisor.restartPolicy().snapshot(), supervisor.webUi());
}

}  // namespace garrowin::api
