// The JSON writer on arbitrary text: its output must be JSON that another
// parser reads back as the same text (invalid UTF-8 bytes as U+FFFD), and it
// must never carry raw control bytes, '<', '>', '&', U+2028 or U+2029.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "api/json.h"
#include "fuzz_util.h"

namespace {

using Json = nlohmann::json;

void checkQuoted(std::string_view text, std::string_view quoted) {
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', text);
  for (unsigned char c : quoted) {
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&', text);
  }
  FUZZ_CHECK(quoted.find("\xE2\x80\xA8") == std::string_view::npos, text);
  FUZZ_CHECK(quoted.find("\xE2\x80\xA9") == std::string_view::npos, text);
  FUZZ_CHECK(fuzz_util::isValidUtf8(quoted), text);

  const Json parsed = Json::parse(quoted.begin(), quoted.end(), nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(parsed.is_string(), text);
  const std::string& back = parsed.get_ref<const std::string&>();
  FUZZ_CHECK(back == fuzz_util::coerceUtf8(text), text);
  if (fuzz_util::isValidUtf8(text)) FUZZ_CHECK(back == text, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Appending keeps what was there before.
  std::string out = "prefix";
  garrowin::api::appendJsonString(out, text);
  FUZZ_CHECK(out.compare(0, 6, "prefix") == 0, text);
  checkQuoted(text, std::string_view(out).substr(6));

  // The text as key and value of a small document, with a number taken
  // from the input, through the writer's builder.
  std::int64_t n = 0;
  std::memcpy(&n, data, std::min(size, sizeof n));
  garrowin::api::JsonWriter w;
  const std::string doc = w.beginObject()
                              .key(text)
                              .value(text)
                              .key("list")
                              .beginArray()
                              .value(true)
                              .value(false)
                              .value(n)
                              .beginObject()
                              .endObject()
                              .endArray()
                              .endObject()
                              .finish();
  FUZZ_CHECK(doc.size() >= 2 && doc.back() == '\n' && doc[doc.size() - 2] == '}', doc);
  FUZZ_CHECK(doc.find('\n') == doc.size() - 1, doc);
  const Json parsed = Json::parse(doc, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(parsed.is_object(), doc);
  const std::string key = fuzz_util::coerceUtf8(text);
  if (key != "list") {
    FUZZ_CHECK(parsed.size() == 2, doc);
    FUZZ_CHECK(parsed.contains(key) && parsed[key] == key, doc);
  }
  const Json& list = parsed["list"];
  FUZZ_CHECK(list.is_array() && list.size() == 4, doc);
  FUZZ_CHECK(list[0] == true && list[1] == false && list[2].get<std::int64_t>() == n, doc);
  FUZZ_CHECK(list[3].is_object() && list[3].empty(), doc);
  return 0;
}
