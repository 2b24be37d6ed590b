/*
 * Lets a request through by comparing its authority and its Origin as text with the two loopback
 * names plus the given port. The authority is tested first and for every method; the Origin
 * matters only after that, and only for methods other than GET and HEAD. Nothing is kept between
 * calls.
 */
#include "http/guard.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "http/target.h"

namespace garrowin::http {
namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The whole text must match, port included: with port "9090", "LOCALHOST:9090" passes and a bare
// "localhost" does not.
bool ownAuthority(std::string_view authority, std::string_view port) {
  const std::string p(port);
  return equalsNoCase(authority, "127.0.0.1:" + p) || equalsNoCase(authority, "localhost:" + p);
}

}  // namespace

bool fromOwnOrigin(const Request& req, std::string_view port) {
  // An absolute-form target names its own authority, which takes the place
  // of Host (RFC 9112 section 3.2.2).
  const auto target = splitTarget(req.target);
  if (target && target->absolute) {
    if (!equalsNoCase(target->scheme, "http") || !ownAuthority(target->authority, port)) return false;
  } else if (req.hasHeader("Host")) {
    if (!ownAuthority(req.header("Host"), port)) return false;
  } else if (!(req.versionMajor == 1 && req.versionMinor == 0)) {
    return false;
  }
  if (req.method == "GET" || req.method == "HEAD") return true;
  // Presence is tested apart from the value: an empty Origin or "null" counts as present and fails
  // the length test below.
  if (!req.hasHeader("Origin")) return true;
  std::string_view origin = req.header("Origin");
  constexpr std::string_view scheme = "http://";
  return origin.size() > scheme.size() && equalsNoCase(origin.substr(0, scheme.size()), scheme) &&
         ownAuthority(origin.substr(scheme.size()), port);
}

}  // namespace garrowin::http
