// Reply conventions of the API.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "http/message.h"
#include "manager/actor.h"

namespace garrowin::api {

// 200, Content-Type "application/json", body `json` (already ending in "\n").
void writeJson(http::Response& res, std::string json);

// The same for a body shared with a cache; `file`, when given, holds the
// same bytes for the server to send from.
void writeJson(http::Response& res, std::shared_ptr<const std::string> json,
               std::shared_ptr<const platform::MemoryFile> file = nullptr);

// A refusal: 200 with the JSON body labelled "text/plain; charset=utf-8", as
// the content sniffing of the original server labels it; no nosniff header.
void writeRefusal(http::Response& res, std::string json);

// {"<key>":"<text>"}\n
std::string messageObject(std::string_view key, std::string_view text);

// True when the method is exactly "POST"; otherwise writes 405
// "Method not allowed" and returns false, and the caller does nothing else.
bool requirePost(const http::Request& req, http::Response& res);

// Whose request it is, for the records of who did what: the name of the
// account that owns the connection, or "unknown" when none was found.
std::string actorOf(const http::Request& req);
// The same, its name looked up when first asked for (see Actor).
Actor requestActor(const http::Request& req);

}  // namespace garrowin::api
