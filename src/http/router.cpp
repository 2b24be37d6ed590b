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

// The path part of a request target: origin form "/p?q" or absolute form
// "http://host/p?q". False for anything else ("*", garbage).
bool splitTarget(std::string_view target, std::string_view& rawPath, std::string_view& query) {
  if (target.empty()) return false;
  if (target[0] != '/') {
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto q = target.find('?');
  rawPath = target.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  return true;
}

}  // namespace

void Router::handle(std::string pattern, Handler handler) {
  if (pattern == "/") {
    fallback_ = std::move(handler);
  } else {
    routes_.emplace_back(std::move(pattern), std::move(handler));
  }
}

void Router::dispatch(Request& req, Response& res) const {
  std::string_view rawPath, query;
  if (!splitTarget(req.target, rawPath, query)) {
    writeError(res, 400, "Bad Request");
    return;
  }
  auto decoded = percentDecode(rawPath);
  if (!decoded) {
    writeError(res, 400, "Bad Request");
    return;
  }
  req.path = std::move(*decoded);
  req.query = std::string(query);

  const std::string clean = cleanPath(req.path);
  if (clean != req.path) {
    std::string location = escapePath(clean);
    if (!query.empty()) location += "?" + req.query;
    res.status = 301;
    res.set("Location", location);
    if (req.method == "GET" || req.method == "HEAD") {
      res.set("Content-Type", "text/html; charset=utf-8");
      res.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
    }
    return;
  }
  for (auto& [pattern, handler] : routes_) {
    if (pattern == req.path) {
      handler(req, res);
      return;
    }
  }
  if (fallback_) {
    fallback_(req, res);
  } else {
    writeError(res, 404, "404 page not found");
  }
}

}  // namespace garrowin::http
