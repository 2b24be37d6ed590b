/*
 * Turns raw request paths into decoded, canonical ones and escapes them again for use in a header.
 * Decoding comes before cleaning, so that dots and slashes written as escapes are resolved too.
 * The two escaping functions share one loop and differ only in the bytes they let through.
 */
#include "http/path.h"

#include <vector>

#include "platform/text.h"

namespace garrowin::http {
namespace {

// The percent sign is not kept, so a literal one in a decoded path becomes "%25" and decodes back
// to itself.
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '@': case '/':
      return true;
    default:
      return false;
  }
}

// `s` with each byte that `kept` refuses written as %XX.
template <class Kept>
std::string escapeBytes(std::string_view s, Kept kept) {
  const char* kHex = platform::kHexUpper;
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (kept(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// One pass only: "%252F" gives "%2F", not a slash. A plus sign stays a plus sign.
std::optional<std::string> percentDecode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // Both digits must be there: in "a%4" the sign is at index 1, and 1 + 2 reaches the size 3, so
    // it is refused.
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = platform::hexDigitValue(static_cast<unsigned char>(raw[i + 1]));
    const int lo = platform::hexDigitValue(static_cast<unsigned char>(raw[i + 2]));
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// For example "/a/./b//../c/" collects a and b, drops b at the "..", adds c and gives "/a/c/". The
// segments are views into the argument, so nothing is copied until the result is built.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // Segments of the rooted path, with "." dropped and ".." undoing one.
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    std::string_view seg = path.substr(start, i - start);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (auto seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  // Only a literal final slash counts: "/a/b/.." gives "/a" without one.
  if (path.back() == '/') out.push_back('/');
  return out;
}

std::string escapePath(std::string_view path) { return escapeBytes(path, keptInPath); }

std::string escapeQuery(std::string_view query) {
  // The percent sign passes, which is what keeps existing escapes from being escaped twice.
  return escapeBytes(query, [](unsigned char c) { return c > 0x20 && c < 0x7F; });
}

}  // namespace garrowin::http
