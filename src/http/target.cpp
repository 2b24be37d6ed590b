/*
 * Splits a request target into views of the caller's string: one starting with "/" goes straight
 * to the path and query split, any other must first yield a valid scheme and an authority.
 */
#include "http/target.h"

namespace garrowin::http {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool isScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s)
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

std::optional<Target> splitTarget(std::string_view target) {
  if (target.empty()) return std::nullopt;
  Target t;
  std::string_view rest = target;
  if (target[0] != '/') {
    const auto colon = target.find("://");
    if (colon == std::string_view::npos || !isScheme(target.substr(0, colon))) return std::nullopt;
    t.absolute = true;
    t.scheme = target.substr(0, colon);
    rest = target.substr(colon + 3);
    const auto end = rest.find_first_of("/?");
    t.authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const auto q = rest.find('?');
  t.path = rest.substr(0, q);
  if (t.path.empty()) t.path = "/";
  if (q != std::string_view::npos) t.query = rest.substr(q + 1);
  return t;
}

}  // namespace garrowin::http
