#include "api/reply.h"

#include "api/json.h"
#include "manager/actor.h"
#include "platform/peer.h"

namespace garrowin::api {

void writeJson(http::Response& res, std::string json) {
  res.status = 200;
  res.set("Content-Type", "application/json");
  res.body = std::move(json);
}

void writeJson(http::Response& res, std::shared_ptr<const std::string> json,
               std::shared_ptr<const platform::MemoryFile> file) {
  res.status = 200;
  res.set("Content-Type", "application/json");
  // The bytes travel in sharedBody here, so text left in body must not stand beside them.
  res.body.clear();
  res.sharedBody = std::move(json);
  res.sharedFile = std::move(file);
}

void writeRefusal(http::Response& res, std::string json) {
  res.status = 200;
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(json);
}

std::string messageObject(std::string_view key, std::string_view text) {
  // JsonWriter escapes the text, so quotes and line feeds in it are fine.
  return JsonWriter().beginObject().key(key).value(text).endObject().finish();
}

bool requirePost(const http::Request& req, http::Response& res) {
  if (req.method == "POST") return true;
  http::writeError(res, 405, "Method not allowed");
  return false;
}

std::string actorOf(const http::Request& req) { return requestActor(req).name(); }

Actor requestActor(const http::Request& req) {
  if (req.peer.id.empty()) return kUnknownActor;
  return Actor::lookedUp([peer = req.peer] { return platform::accountName(peer); });
}

}  // namespace garrowin::api
