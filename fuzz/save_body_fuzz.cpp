// decodeSaveBody on arbitrary bytes: it must not crash, its answers must be
// well formed, and wherever nlohmann-json accepts the first value the two
// must agree on the outcome, the text of a kind mismatch included.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/save_body.h"
#include "fuzz_util.h"

namespace {

using Json = nlohmann::json;

// Works out what the save decoder should answer from nlohmann's parse
// events, which keep member order and duplicate names.
class Expectation : public nlohmann::json_sax<Json> {
 public:
  std::size_t maxDepth = 0;
  bool ok = true;
  std::string content;
  bool present = false;
  std::string error;

  bool null() override { return scalar("null", nullptr); }
  bool boolean(bool) override { return scalar("bool", nullptr); }
  bool number_integer(number_integer_t) override { return scalar("number", nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number", nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number", nullptr); }
  bool string(string_t& s) override { return scalar("string", &s); }
  bool binary(binary_t&) override { return scalar("binary", nullptr); }
  bool start_object(std::size_t) override { return open("object"); }
  bool start_array(std::size_t) override { return open("array"); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) contentNext_ = isContentName(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  static bool isContentName(std::string_view k) {
    static constexpr std::string_view kName = "content";
    if (k.size() != kName.size()) return false;
    for (std::size_t i = 0; i < k.size(); ++i) {
      char c = k[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      if (c != kName[i]) return false;
    }
    return true;
  }

  void mismatch(std::string_view kind, std::string_view target) {
    if (!ok) return;
    ok = false;
    error = "json: cannot unmarshal " + std::string(kind) + " into " + std::string(target);
  }

  // A value that starts at the current depth.
  void arrive(std::string_view kind, const std::string* text) {
    if (depth_ == 0) {
      if (kind != "null" && kind != "object") mismatch(kind, "value of type object");
      topIsObject_ = kind == "object";
      return;
    }
    if (depth_ == 1 && topIsObject_ && contentNext_) {
      contentNext_ = false;
      if (text != nullptr) {
        content = *text;
        present = true;
      } else if (kind != "null") {
        mismatch(kind, "member content of type string");
      }
    }
  }

  bool scalar(std::string_view kind, const std::string* text) {
    arrive(kind, text);
    return true;
  }

  bool open(std::string_view kind) {
    arrive(kind, nullptr);
    ++depth_;
    maxDepth = std::max(maxDepth, depth_);
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool topIsObject_ = false;
  bool contentNext_ = false;
};

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool wellFormedError(std::string_view e) {
  return e == "EOF" || e == "unexpected EOF" || startsWith(e, "invalid character '") ||
         startsWith(e, "json: cannot unmarshal ");
}

using Decoded = garrowin::Result<garrowin::api::SaveBody>;

bool sameOutcome(const Decoded& a, const Decoded& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.status().message() == b.status().message();
  return a.value().content == b.value().content && a.value().present == b.value().present;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Decoded got = garrowin::api::decodeSaveBody(body);
  const std::string& error = got.status().message();

  // Shape of every answer.
  if (got.ok()) {
    FUZZ_CHECK(fuzz_util::isValidUtf8(got.value().content), body);
  } else {
    FUZZ_CHECK(wellFormedError(error), error);
  }

  // The decoder stops at the end of the first value: unless the body ended
  // too early, more bytes after it change nothing.
  if (error != "EOF" && error != "unexpected EOF") {
    std::string longer(body);
    longer += "]x";
    FUZZ_CHECK(sameOutcome(got, garrowin::api::decodeSaveBody(longer)), body);
  }

  // nlohmann skips a leading byte-order mark, which is a syntax error here.
  if (startsWith(body, "\xEF\xBB\xBF")) return 0;
  Expectation want;
  const bool accepted =
      Json::sax_parse(body.begin(), body.end(), &want, Json::input_format_t::json, /*strict=*/false);
  if (!accepted) return 0;
  if (want.maxDepth > 10000) {
    FUZZ_CHECK(error == "invalid character '[' exceeded max depth" ||
                   error == "invalid character '{' exceeded max depth",
               error);
    return 0;
  }
  FUZZ_CHECK(got.ok() == want.ok, error);
  if (want.ok) {
    FUZZ_CHECK(got.value().content == want.content, body);
    FUZZ_CHECK(got.value().present == want.present, body);
  } else {
    FUZZ_CHECK(error == want.error, error);
  }
  return 0;
}
