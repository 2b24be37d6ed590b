// Request paths as the router sees them.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace garrowin::http {

// The percent-decoded form of `raw`; nullopt when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view raw);

// The canonical path: a leading "/" added if missing, "." and ".." resolved
// (never above the root), repeated slashes collapsed, a final slash kept.
std::string cleanPath(std::string_view path);

// `path` with every byte that may not stand in a URL path escaped, so that it
// can be sent in a Location header.
std::string escapePath(std::string_view path);

// `query` with every byte outside printable ASCII (and the space) escaped,
// so that it can follow the path in a Location header. Escapes already in it
// stay as they are.
std::string escapeQuery(std::string_view query);

}  // namespace garrowin::http
