/*
 * Compares the text made by appendJsonString and JsonWriter with exact expected strings. The
 * string tests go through jsonQuoted and cover escaping and invalid UTF-8; the writer tests chain
 * calls and end with finish(), which returns the document. Exact comparison also pins field order,
 * spacing and the final line feed.
 */
#include "api/json.h"

#include <gtest/gtest.h>

namespace garrowin::api {
namespace {

std::string jsonQuoted(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

TEST(JsonString, Escaping) {
  struct Case { std::string in, out; };
  // Angle brackets and "&" are escaped so that the text can stand inside HTML, and U+2028 and
  // U+2029 because older JavaScript takes them for line ends. 0x7f and valid UTF-8 pass unchanged.
  // The control bytes need an explicit length of 4, as the leading zero byte would end a plain
  // literal.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"C:\\garrowin\\config.yaml", R"("C:\\garrowin\\config.yaml")"},
  };
  for (auto& c : cases) EXPECT_EQ(jsonQuoted(c.in), c.out) << c.in;
}

TEST(JsonString, EachInvalidByteBecomesReplacement) {
  struct Case { std::string in, out; };
  // The count goes by bytes, not by sequences: the cut-off pair e2 82 gives two replacements, and
  // decoding resumes at the very next byte.
  const Case cases[] = {
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe9t\xe9", R"("\ufffdt\ufffd")"},                 // Latin-1 text
      {"\xc3", R"("\ufffd")"},                              // cut short at the end
      {"\xe2\x82", R"("\ufffd\ufffd")"},                    // truncated 3-byte form
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                    // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},          // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (auto& c : cases) EXPECT_EQ(jsonQuoted(c.in), c.out) << c.out;
}

TEST(JsonWriter, CompactWithOneLineFeedAndFieldOrder) {
  JsonWriter w;
  w.beginObject().key("status").value("stopped").key("dev_mode").value(false)
      .key("list").beginArray().value("a").value(int64_t{-3}).beginObject().endObject().endArray()
      .key("pid").value(4242).endObject();
  EXPECT_EQ(w.finish(), "{\"status\":\"stopped\",\"dev_mode\":false,\"list\":[\"a\",-3,{}],\"pid\":4242}\n");
  JsonWriter empty;
  EXPECT_EQ(empty.beginObject().key("logs").beginArray().endArray().endObject().finish(), "{\"logs\":[]}\n");
}

TEST(JsonWriter, FixedNumbersAreRoundedWithoutTrailingZerosOrNegativeZero) {
  const struct {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {12.3456, 2, "12.35"}, {98.5, 1, "98.5"}, {100.0, 1, "100"}, {0.04, 1, "0"},
      {-0.04, 1, "0"},       {2.50, 2, "2.5"},  {1e300 * 1e300, 1, "0"},  // not finite
  };
  for (const auto& c : cases) {
    JsonWriter w;
    EXPECT_EQ(w.beginArray().fixed(c.value, c.decimals).null().endArray().finish(),
              std::string("[") + c.text + ",null]\n")
        << c.value;
  }
}

}  // namespace
}  // namespace garrowin::api
