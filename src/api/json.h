// Our own compact JSON writer; its escaping is exact so that replies are
// byte for byte predictable:
// - \" and \\; \b \f \n \r \t; other bytes below 0x20 as \u00xx (lower case);
// - "<", ">", "&" as \u003c \u003e \u0026; U+2028 and U+2029 escaped;
// - each byte outside a valid UTF-8 sequence as \ufffd;
// - everything else as is.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace garrowin::api {

// Appends `s` as a quoted JSON string.
void appendJsonString(std::string& out, std::string_view s);

// Builds one compact JSON value; members appear in the order they are added.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(bool b);
  JsonWriter& value(std::int64_t n);
  JsonWriter& value(int n) { return value(static_cast<std::int64_t>(n)); }
  // `d` rounded to `decimals` places, without trailing zeros ("12.5", "3");
  // a value that is not finite as 0.
  JsonWriter& fixed(double d, int decimals);
  JsonWriter& null();

  void reserve(std::size_t n) { out_.reserve(n); }
  // The value followed by exactly one "\n".
  std::string finish();

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool afterKey_ = false;
};

}  // namespace garrowin::api
