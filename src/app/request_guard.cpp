/*
 * Decides from a request's target, headers and method whether it may go on to the wrapped handler.
 * The name it was addressed to is checked first, and then, for methods other than GET and HEAD,
 * the page it came from. Both go through the same comparison against the request's own serverPort.
 */
#include "app/request_guard.h"

#include "platform/text.h"

#include <string>


namespace garrowin {
namespace {

// The whole text must match, port included: on port 9090 "localhost" alone fails.
bool ownAuthority(std::string_view authority, std::string_view port) {
  const std::string p(port);
  return platform::equalsIgnoreCase(authority, "127.0.0.1:" + p) || platform::equalsIgnoreCase(authority, "localhost:" + p);
}

}  // namespace

bool fromOwnOrigin(const http::Request& req) {
  const std::string_view port = req.serverPort;
  // An absolute-form target names its own authority, which takes the place
  // of Host (RFC 9112 section 3.2.2).
  if (req.absoluteForm) {
    if (!platform::equalsIgnoreCase(req.scheme, "http") || !ownAuthority(req.authority, port)) return false;
  } else if (req.hasHeader("Host")) {
    if (!ownAuthority(req.header("Host"), port)) return false;
  } else if (!(req.versionMajor == 1 && req.versionMinor == 0)) {
    return false;
  }
  if (req.method == "GET" || req.method == "HEAD") return true;
  if (!req.hasHeader("Origin")) return true;
  std::string_view origin = req.header("Origin");
  constexpr std::string_view scheme = "http://";
  // The length test comes first, so the Origin "null" is refused without comparing further.
  return origin.size() > scheme.size() && platform::equalsIgnoreCase(origin.substr(0, scheme.size()), scheme) &&
         ownAuthority(origin.substr(scheme.size()), port);
}

http::RequestHandler guardRequests(http::RequestHandler next) {
  return [next = std::move(next)](http::Request& req, http::Response& res) {
    if (!fromOwnOrigin(req)) {
      http::writeError(res, 403, "Forbidden");
      return;
    }
    next(req, res);
  };
}

}  // namespace garrowin
