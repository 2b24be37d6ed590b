/*
 * Checks, on plain strings, how a URL path is cleaned of empty and dot segments, how its percent
 * sequences are decoded and how a path is escaped again, with each function tried on its own.
 */
#include "http/path.h"

#include <gtest/gtest.h>

namespace garrowin::http {
namespace {

// A ".." at the root has nothing to remove and is dropped, so "/a/b/../../../c" gives "/c". A
// trailing slash is kept: "/a/b/../" gives "/a/", but "/a/b/.." gives "/a".
TEST(CleanPath, Cases) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"", "/"}, {"/", "/"}, {"api/status", "/api/status"}, {"/api/status", "/api/status"},
      {"//api//status", "/api/status"}, {"/api/status/", "/api/status/"}, {"/a/./b", "/a/b"},
      {"/a/b/..", "/a"}, {"/a/b/../", "/a/"}, {"/../../etc/passwd", "/etc/passwd"},
      {"/..", "/"}, {"/.", "/"}, {"/a/.", "/a"}, {"/a//", "/a/"}, {"/a/...", "/a/..."},
      {"/a/b/../../../c", "/c"}, {"///", "/"},
  };
  for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(PercentDecode, Cases) {
  EXPECT_EQ(percentDecode("/api/%73tatus"), "/api/status");
  EXPECT_EQ(percentDecode("/a%2Fb%2fc"), "/a/b/c");
  EXPECT_EQ(percentDecode("/a+b"), "/a+b");
  // The length is given because a string built from the literal alone would stop at the zero byte.
  EXPECT_EQ(percentDecode("/%00"), std::string("/\0", 2));
  // A percent sign without two hex digits after it makes the whole decoding fail; it is not passed
  // through as it stands.
  for (const char* bad : {"/%", "/%4", "/%zz", "/%g0", "/a%"}) EXPECT_FALSE(percentDecode(bad)) << bad;
}

TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(escapePath("/api/status"), "/api/status");
  EXPECT_EQ(escapePath("/a b/%/\r\n\"<>"), "/a%20b/%25/%0D%0A%22%3C%3E");
  // Works byte by byte, so the two UTF-8 bytes of one letter become two sequences.
  EXPECT_EQ(escapePath("/caf\xc3\xa9"), "/caf%C3%A9");
}

}  // namespace
}  // namespace garrowin::http
