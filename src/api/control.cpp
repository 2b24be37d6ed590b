// The control endpoints: check the method, ask the supervisor, reply with
// what it answered. The work runs on a background task; its outcome shows
// later in the status and the log.
#include "api/handlers.h"
#include "api/reply.h"
#include "http/message.h"
#include "supervisor/supervisor.h"

namespace garrowin::api {
namespace {

void reply(const Result<Supervisor::Answer>& answer, const char* accepted, http::Response& res) {
  if (!answer.ok()) {
    http::writeError(res, 503, "Failed to start a background task: " + answer.status().message());
    return;
  }
  switch (answer.value()) {
    case Supervisor::Answer::Accepted:
      writeJson(res, messageObject("message", accepted));
      return;
    case Supervisor::Answer::AlreadyRunning:
      writeRefusal(res, messageObject("error", "Server already running"));
      return;
    case Supervisor::Answer::NotRunning:
      writeRefusal(res, messageObject("error", "Server not running"));
      return;
  }
}

}  // namespace

void handleStart(Supervisor& supervisor, const http::Request& req, http::Response& res) {
  if (!requirePost(req, res)) return;
  reply(supervisor.requestStart(requestActor(req)), "Starting server...", res);
}

void handleStop(Supervisor& supervisor, const http::Request& req, http::Response& res) {
  if (!requirePost(req, res)) return;
  reply(supervisor.requestStop(requestActor(req)), "Stopping server...", res);
}

void handleRestart(Supervisor& supervisor, const http::Request& req, http::Response& res) {
  if (!requirePost(req, res)) return;
  reply(supervisor.requestRestart(requestActor(req)), "Restarting server...", res);
}

}  // namespace garrowin::api
