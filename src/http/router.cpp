/*
 * Takes a request from its raw path to one handler, or answers it here with an error or a
 * redirect. The path is decoded, then compared with its clean form, and only a path that is
 * already clean reaches the routes. An exact route ends the search; otherwise the longest prefix,
 * the fallback and a 404 are tried in that order.
 */
#include "http/router.h"

#include "http/path.h"

namespace garrowin::http {
namespace {

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// The pattern must not be empty, since dispatch reads its last character. No lock guards the
// routes, so registration must be over before other threads dispatch.
void Router::handle(std::string pattern, Handler handler) {
  if (pattern == "/") {
    fallback_ = std::move(handler);
  } else {
    routes_.emplace_back(std::move(pattern), std::move(handler));
  }
}

void Router::dispatch(Request& req, Response& res) const {
  if (!req.targetSplit) {
    writeError(res, 400, "Bad Request");
    return;
  }
  auto decoded = percentDecode(req.rawPath);
  if (!decoded) {
    writeError(res, 400, "Bad Request");
    return;
  }
  req.path = std::move(*decoded);

  const std::string clean = cleanPath(req.path);
  // Cleaning twice changes nothing, so the redirect's target is not redirected again.
  // "/a/%2E%2E/b" decodes to "/a/../b" and is sent to "/b".
  if (clean != req.path) {
    std::string location = escapePath(clean);
    if (!req.query.empty()) {
      location += '?';  // not "?" + std::string&&, which GCC 12 misreads (-Wrestrict)
      location += escapeQuery(req.query);
    }
    res.status = 301;
    res.set("Location", location);
    if (req.method == "GET" || req.method == "HEAD") {
      res.set("Content-Type", "text/html; charset=utf-8");
      res.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    }
    return;
  }
  const Handler* below = nullptr;
  std::size_t belowLength = 0;
  for (auto& [pattern, handler] : routes_) {
    if (pattern == req.path) {
      handler(req, res);
      return;
    }
    // The scan goes on after a prefix match, as an exact route may follow. For "/a/b/c", "/a/b/"
    // (5) beats "/a/" (3) in either order.
    if (pattern.back() == '/' && req.path.size() > pattern.size() && req.path.starts_with(pattern) &&
        pattern.size() > belowLength) {
      below = &handler;
      belowLength = pattern.size();
    }
  }
  if (below) {
    (*below)(req, res);
  } else if (fallback_) {
    fallback_(req, res);
  } else {
    writeError(res, 404, "404 page not found");
  }
}

}  // namespace garrowin::http
