// Request-path handling on arbitrary bytes: cleanPath gives a canonical,
// stable path; percentDecode agrees with a plain reading of RFC 3986
// escapes; escapePath output is safe in a Location header and decodes back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "http/path.h"

namespace {

// The same cleaning done the slow, obvious way: split on "/", drop empty
// and "." segments, let ".." remove the previous one, join, and keep a
// final slash unless the result is the root.
std::string referenceClean(std::string_view p) {
  std::vector<std::string> segments;
  std::string seg;
  auto flush = [&] {
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    seg.clear();
  };
  for (char c : p) {
    if (c == '/') {
      flush();
    } else {
      seg += c;
    }
  }
  flush();
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  if (out.empty()) return "/";
  if (!p.empty() && p.back() == '/') out += "/";
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> referenceDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (s.size() - i < 3 || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
    i += 2;
  }
  return out;
}

void checkClean(std::string_view input) {
  const std::string c = garrowin::http::cleanPath(input);
  FUZZ_CHECK(!c.empty() && c[0] == '/', c);
  FUZZ_CHECK(c.find("//") == std::string::npos, c);
  FUZZ_CHECK(c.find("/./") == std::string::npos, c);
  FUZZ_CHECK(c.find("/../") == std::string::npos, c);
  auto endsWith = [&](std::string_view e) { return c.size() >= e.size() && c.compare(c.size() - e.size(), e.size(), e) == 0; };
  FUZZ_CHECK(!endsWith("/.") && !endsWith("/.."), c);
  FUZZ_CHECK(garrowin::http::cleanPath(c) == c, c);
  FUZZ_CHECK(c == referenceClean(input), input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  checkClean(input);

  const std::optional<std::string> decoded = garrowin::http::percentDecode(input);
  FUZZ_CHECK(decoded == referenceDecode(input), input);
  if (decoded) checkClean(*decoded);

  const std::string escaped = garrowin::http::escapePath(input);
  for (unsigned char c : escaped) {
    FUZZ_CHECK(c > 0x20 && c < 0x7F && c != '?' && c != '#' && c != '"' && c != '\\', escaped);
  }
  FUZZ_CHECK(garrowin::http::percentDecode(escaped) == std::optional<std::string>(input), input);
  return 0;
}
