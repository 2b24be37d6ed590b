/*
 * Looks up and edits headers held as a plain list, and builds the plain-text error reply on those
 * edits. Names match without regard to case; lookups stop at the first match, while erasing
 * removes all of them. Setting erases first, so one header of that name remains, at the end of the
 * list.
 */
#include "http/message.h"

#include "platform/text.h"

namespace garrowin::http {

// The view points into the stored value, so it must not outlive a change to the headers. An absent
// header and an empty one look alike here; hasHeader tells them apart.
std::string_view Request::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (platform::equalsIgnoreCase(k, name)) return v;
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](auto& h) { return platform::equalsIgnoreCase(h.first, name); });
}

void Response::erase(std::string_view name) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](auto& h) { return platform::equalsIgnoreCase(h.first, name); }),
                headers.end());
}

// The name must not be a view of a header in this same response, because erase may destroy it
// before it is copied.
void Response::set(std::string_view name, std::string value) {
  erase(name);
  headers.emplace_back(std::string(name), std::move(value));
}

std::string_view Response::get(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (platform::equalsIgnoreCase(k, name)) return v;
  return {};
}

void writeError(Response& res, int status, std::string_view message) {
  res.erase("Content-Length");
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.status = status;
  // payload() prefers the shared body, so one left in place would be sent instead of the error
  // text.
  res.sharedBody.reset();
  res.sharedFile.reset();
  res.body.assign(message);
  res.body.push_back('\n');
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

}  // namespace garrowin::http
