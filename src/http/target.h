// The parts of a request target: origin form "/path?query" or absolute form
// "scheme://authority/path?query". The router takes the path and query from
// it, the guard the authority.
#pragma once
#include <optional>
#include <string_view>

namespace garrowin::http {

struct Target {
  bool absolute = false;
  std::string_view scheme;     // absolute form only, as sent ("http")
  std::string_view authority;  // absolute form only ("127.0.0.1:9090")
  std::string_view path;       // still escaped; "/" when an absolute form has none
  std::string_view query;      // still escaped, without "?"
};

// The views point into `target`. nullopt for any other form ("*", garbage).
std::optional<Target> splitTarget(std::string_view target);

}  // namespace garrowin::http
