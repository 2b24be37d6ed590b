/*
 * Builds JSON text by appending to one string, with no document tree in between. Every key and
 * value first passes through separate(), which decides on the comma from a stack holding one flag
 * per open container. The writer does not check nesting, so callers must pair each begin with its
 * end and follow each key with one value. Strings are escaped so that the result is also harmless
 * inside HTML or script text.
 */
#include "api/json.h"

#include <cmath>
#include <cstdio>

#include "platform/text.h"

namespace garrowin::api {


void appendJsonString(std::string& out, std::string_view s) {
  const char* kHex = platform::kHexLower;
  out.push_back('"');
  std::size_t i = 0, plain = 0;  // s[plain, i) is copied unchanged in one go
  auto flush = [&] { out.append(s.data() + plain, i - plain); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = platform::utf8SequenceLength(s, i);
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. Masking off the lowest bit matches
      // both; script source once treated them as line ends.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        flush();
        out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        plain = i;
        continue;
      }
      if (n > 0) {
        i += n;
        continue;
      }
      // Only one byte is replaced before decoding resumes, so a valid character right after a bad
      // byte survives.
      flush();
      out.append("\\ufffd");
      plain = ++i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:  // other controls and < > &
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    plain = ++i;
  }
  flush();
  out.push_back('"');
}

// In {"a":1,"b":2} the first key finds its level's flag true and clears it, the value 1 only uses
// up afterKey_, and the second key finds false and writes the comma.
void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  appendJsonString(out_, k);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  separate();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  separate();
  out_.append(b ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::value(std::int64_t n) {
  separate();
  out_.append(std::to_string(n));
  return *this;
}

JsonWriter& JsonWriter::fixed(double d, int decimals) {
  separate();
  // JSON has no notation for infinity or NaN, so they are written as 0.
  if (!std::isfinite(d)) d = 0;
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%.*f", decimals, d);
  std::string_view digits(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  // With two decimals 2.50 becomes 2.5 and 3.00 becomes 3. Without a point nothing is trimmed, or
  // 100 would shrink to 1.
  if (digits.find('.') != std::string_view::npos) {
    while (digits.back() == '0') digits.remove_suffix(1);
    if (digits.back() == '.') digits.remove_suffix(1);
  }
  // No "-0" for a value that rounds to zero.
  if (digits == "-0") digits = "0";
  out_.append(digits);
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_.append("null");
  return *this;
}

// Moves the text out, so the writer is spent after this call.
std::string JsonWriter::finish() {
  out_.push_back('\n');
  return std::move(out_);
}

}  // namespace garrowin::api
