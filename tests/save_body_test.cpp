// The save-body decoder: the texts of its failures are part of the API, so
// every case checks the exact text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/default_config.h"
#include "api/json.h"
#include "api/save_body.h"

using garrowin::api::decodeSaveBody;
using garrowin::api::SaveBody;
using garrowin::Result;
using namespace std::string_literals;

namespace {

// A request body as raw bytes and the text expected from it. RoundTripsWhatTheWriterProduces uses
// `body` differently: there it holds the text given to the JSON writer, not JSON.
struct Accepted {
  std::string body;
  std::string content;
};

// A body that must fail and the whole message it must fail with. The message is compared for
// equality, so a change to one letter of the decoder's wording breaks the case.
struct Refused {
  std::string body;
  std::string error;
};

// Checks `content` alone; whether a text was present and what the note held are left to other
// tests. A body that fails to decode ends this helper, because ASSERT_TRUE returns from the
// function it stands in. The cases after it are then not run, while the calling test goes on.
void expectAccepted(const std::vector<Accepted>& cases) {
  for (const auto& c : cases) {
    // The checks below sit on the same lines for all cases, so a failure would not tell which one
    // broke without the body in its trace.
    SCOPED_TRACE("body: " + c.body);
    const Result<SaveBody> r = decodeSaveBody(c.body);
    // Must come before value() is read, since a failed Result holds no SaveBody.
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r.value().content, c.content);
  }
}

// Uses EXPECT throughout, so one wrong case does not hide the ones after it. It never touches
// value(), which a refused body does not have.
void expectRefused(const std::vector<Refused>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("body: " + c.body);
    const Result<SaveBody> r = decodeSaveBody(c.body);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.error);
  }
}

// Joins `n` copies of `s`, so repeat("[", 3) is "[[[" and a count of 0 gives an empty string. The
// whole length is reserved first, because the tests build inputs of up to several megabytes with
// it.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// U+FFFD in UTF-8, three bytes long. Replacement therefore lengthens a text: the two stray bytes
// E2 82 come back as two of these, six bytes in all.
const std::string kFffd = "\xEF\xBF\xBD";

}  // namespace

// Which members of the top object supply the text: the name is compared without regard to case and
// after its escapes are decoded, and members are taken in body order. With "content":"a" followed
// by "content":null the null sets nothing, so "a" remains; with a second text in its place, that
// text would win.
TEST(SaveBodyTest, MemberMatching) {
  // The long case puts "]" and "}" inside strings, where they must not close the array or object
  // around them. The case after it has a member name that is not valid UTF-8, which is no reason
  // to refuse the body.
  expectAccepted({
      {"null", ""},
      {" \r\n\tnull\n", ""},
      {"{}", ""},
      {"{\"content\":\"a\"}", "a"},
      {"{\"Content\":\"a\"}", "a"},
      {"{\"CONTENT\":\"a\"}", "a"},
      {"{\"cOnTeNt\":\"a\"}", "a"},
      // The last occurrence wins, whether it matched exactly or by case.
      {"{\"content\":\"a\",\"content\":\"b\"}", "b"},
      {"{\"content\":\"exact\",\"CONTENT\":\"folded\"}", "folded"},
      {"{\"Content\":\"folded\",\"content\":\"exact\"}", "exact"},
      // A null member keeps what an earlier one set.
      {"{\"content\":\"a\",\"content\":null}", "a"},
      {"{\"content\":null}", ""},
      {"{\"content\":null,\"Content\":\"b\"}", "b"},
      // Names that only resemble it, and nested members, do not count.
      {"{\"contents\":\"x\",\"conten\":\"y\",\"content \":\"z\",\"kontent\":\"w\"}", ""},
      {"{\"x\":{\"content\":\"inner\"}}", ""},
      {"{\"x\":[1,{\"content\":\"inner\"}],\"content\":\"outer\"}", "outer"},
      // Escaped names are compared after unescaping.
      {"{\"\\u0063ontent\":\"x\"}", "x"},
      {"{\"CO\\u004eTENT\":\"x\"}", "x"},
      // Other members are ignored whatever their kind.
      {"{\"a\":1,\"b\":true,\"c\":null,\"d\":[[],{}],\"e\":{\"f\":[1,\"]\"]},\"g\":\"}\","
       "\"h\":-0.5e+10,\"i\":0,\"j\":1E5,\"k\":false,\"content\":\"ok\"}",
       "ok"},
      {"{\"\xff\":1,\"content\":\"ok\"}", "ok"},
      {" \t\r\n{ \"content\" : \"a\" , \"b\" : 1 } \n", "a"},
  });
}

// `present` is what tells a missing text from an empty one: {} and {"content":""} both decode to
// empty content, but only the second sets the flag. A later null does not clear it, just as it
// does not clear the text.
TEST(SaveBodyTest, PresentOnlyWhenSomeContentMemberHeldAText) {
  const std::pair<std::string, bool> cases[] = {
      {"null", false},
      {"{}", false},
      {"{\"content\":null}", false},
      {"{\"other\":\"x\",\"x\":{\"content\":\"inner\"}}", false},
      {"{\"content\":\"\"}", true},
      {"{\"Content\":\"a\",\"content\":null}", true},
  };
  for (const auto& [body, present] : cases) {
    const Result<SaveBody> r = decodeSaveBody(body);
    ASSERT_TRUE(r.ok()) << body;
    EXPECT_EQ(r.value().present, present) << body;
  }
}

// Decoding stops where the first value is complete, so even bytes that would be refused inside a
// value may follow it. The value itself must be whole: "nullx" passes because "null" ends before
// the x, whereas "nulx" is a syntax error.
TEST(SaveBodyTest, WhatFollowsTheFirstValueIsIgnored) {
  expectAccepted({
      {"{\"content\":\"a\"} garbage", "a"},
      {"{\"content\":\"a\"}garbage", "a"},
      {"{\"content\":\"a\"}{\"content\":\"b\"}", "a"},
      {"{\"content\":\"a\"}}]\"", "a"},
      {"{\"content\":\"a\"}\x01\xff", "a"},
      {"null garbage", ""},
      {"nullx", ""},
      {"null{", ""},
  });
}

TEST(SaveBodyTest, StringDecoding) {
  // The expected "\0" needs its s suffix: built from a plain literal, the string would end at the
  // NUL and be empty. In the last case E2 82 is cut short by another E2, so two bytes are replaced
  // and decoding resumes at that E2, which starts a good three-byte sequence.
  expectAccepted({
      {R"({"content":"\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t"},
      {R"({"content":"\u0041\u00e9\u20AC"})", "A\xC3\xA9\xE2\x82\xAC"},
      {R"({"content":"\u0000"})", "\0"s},
      {R"({"content":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {R"({"content":"\uD83D\uDE00"})", "\xF0\x9F\x98\x80"},
      {R"({"content":"\udbff\udfff"})", "\xF4\x8F\xBF\xBF"},
      // Unpaired surrogates become U+FFFD; the escape that follows an
      // unmatched high surrogate is decoded on its own.
      {R"({"content":"\ud800"})", kFffd},
      {R"({"content":"\ud800x"})", kFffd + "x"},
      {R"({"content":"\udc00"})", kFffd},
      {R"({"content":"\udc00\ud83d\ude00"})", kFffd + "\xF0\x9F\x98\x80"},
      {R"({"content":"\ud800\ud83d\ude00"})", kFffd + "\xF0\x9F\x98\x80"},
      {R"({"content":"\ud800\u0041"})", kFffd + "A"},
      {R"({"content":"\ud800\n"})", kFffd + "\n"},
      {R"({"content":"\ud800\ud800"})", kFffd + kFffd},
      // Raw UTF-8 passes unchanged, DEL included.
      {"{\"content\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\xEF\xBF\xBD\"}",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\xEF\xBF\xBD"},
      // Each byte outside a well-formed sequence becomes U+FFFD.
      {"{\"content\":\"\xff\"}", kFffd},
      {"{\"content\":\"a\x80z\"}", "a" + kFffd + "z"},
      {"{\"content\":\"\xE2\x82\"}", kFffd + kFffd},          // truncated
      {"{\"content\":\"\xC0\xAF\"}", kFffd + kFffd},          // overlong
      {"{\"content\":\"\xE0\x80\xAF\"}", kFffd + kFffd + kFffd},
      {"{\"content\":\"\xED\xA0\x80\"}", kFffd + kFffd + kFffd},  // surrogate
      {"{\"content\":\"\xF4\x90\x80\x80\"}", repeat(kFffd, 4)},   // above U+10FFFF
      {"{\"content\":\"\xF5\xC3\xA9\"}", kFffd + "\xC3\xA9"},
      {"{\"content\":\"\xE2\x82\xE2\x82\xAC\"}", kFffd + kFffd + "\xE2\x82\xAC"},
  });
}

// Two texts for a body that ends too soon: "EOF" when it held nothing but white space, "unexpected
// EOF" once a value had begun.
TEST(SaveBodyTest, IncompleteBody) {
  // A number cut off after "-", "." or "e" still lacks a digit and so is incomplete. A bare "0" is
  // a whole number that the end of the body may close, and fails only for its kind in
  // KindMismatches.
  expectRefused({
      {"", "EOF"},
      {" \t\r\n ", "EOF"},
      {"{", "unexpected EOF"},
      {"  [", "unexpected EOF"},
      {"{\"content\"", "unexpected EOF"},
      {"{\"content\":", "unexpected EOF"},
      {"{\"content\":\"abc", "unexpected EOF"},
      {"{\"content\":\"abc\"", "unexpected EOF"},
      {"{\"content\":\"abc\",", "unexpected EOF"},
      {"{\"content\":1,", "unexpected EOF"},  // a kind mismatch needs the whole value
      {"\"abc", "unexpected EOF"},
      {"\"\\", "unexpected EOF"},
      {"\"\\u12", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"nul", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"1.", "unexpected EOF"},
      {"1e", "unexpected EOF"},
      {"1e+", "unexpected EOF"},
      {"[1,", "unexpected EOF"},
      {"[[]", "unexpected EOF"},
  });
}

// The message names the first character that cannot continue the value, then what the decoder was
// reading at that point. The same character thus gets different texts: "}" is refused as a value
// in {"content":} but as a key in {"a":1,}.
TEST(SaveBodyTest, SyntaxErrorsNameTheCharacterAndContext) {
  // A leading zero is a complete number, so in [01] the 1 is reported as following an array
  // element, not as part of a bad number. The body with a NUL needs its s suffix, or it would end
  // after the opening quote and fail as incomplete. The byte-order mark is reported by its first
  // byte alone, EF, shown as U+00EF.
  expectRefused({
      {"}", "invalid character '}' looking for beginning of value"},
      {"{\"content\":}", "invalid character '}' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"True", "invalid character 'T' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"content=abc", "invalid character 'c' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{content:\"a\"}", "invalid character 'c' looking for beginning of object key string"},
      {"{'content':\"a\"}", "invalid character '\\'' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\",1}", "invalid character ',' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair"},
      {"{\"a\":01}", "invalid character '1' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,2}", "invalid character '}' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"{\"content\":\"a\nb\"}", "invalid character '\\n' in string literal"},
      {"{\"content\":\"a\tb\"}", "invalid character '\\t' in string literal"},
      {"{\"content\":\"\r\"}", "invalid character '\\r' in string literal"},
      {"{\"content\":\"\x01\"}", "invalid character '\\x01' in string literal"},
      {"{\"content\":\"\x1f\"}", "invalid character '\\x1f' in string literal"},
      {"\"\0\""s, "invalid character '\\x00' in string literal"},
      {"{\"co\nntent\":\"a\"}", "invalid character '\\n' in string literal"},
      {R"({"content":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"content":"\U0041"})", "invalid character 'U' in string escape code"},
      {R"({"content":"\'"})", "invalid character '\\'' in string escape code"},
      {R"({"content":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"({"content":"\u"})", "invalid character '\"' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"--1", "invalid character '-' in numeric literal"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"[1E-]", "invalid character ']' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trx", "invalid character 'x' in literal true (expecting 'u')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"fax", "invalid character 'x' in literal false (expecting 'l')"},
      {"falx", "invalid character 'x' in literal false (expecting 's')"},
      {"falsx", "invalid character 'x' in literal false (expecting 'e')"},
      {"nx", "invalid character 'x' in literal null (expecting 'u')"},
      {"nux", "invalid character 'x' in literal null (expecting 'l')"},
      {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
      {"{\"content\":nul}", "invalid character '}' in literal null (expecting 'l')"},
      // A byte-order mark is not white space.
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      // A syntax fault anywhere in the value wins over a kind mismatch before it.
      {"{\"content\":1,\"x\":}", "invalid character '}' looking for beginning of value"},
      {"[\"a\" \"b\"]", "invalid character '\"' after array element"},
  });
}

TEST(SaveBodyTest, OffendingByteIsQuotedAsACodePoint) {
  // The byte is read as the code point of the same number: printable ones
  // appear as themselves (in UTF-8), the others escaped.
  const std::string context = " looking for beginning of value";
  // None of these bytes can begin a value or is white space, so each fails as the first character
  // and shares the one context.
  expectRefused({
      {"\a", "invalid character '\\a'" + context},
      {"\b", "invalid character '\\b'" + context},
      {"\v", "invalid character '\\v'" + context},
      {"\f", "invalid character '\\f'" + context},
      {"\x02", "invalid character '\\x02'" + context},
      {"\x1b", "invalid character '\\x1b'" + context},
      {"\x7f", "invalid character '\\x7f'" + context},
      {"\\", "invalid character '\\\\'" + context},
      {"'", "invalid character '\\''" + context},
      {"/", "invalid character '/'" + context},
      {"~", "invalid character '~'" + context},
      {"\x80", "invalid character '\\u0080'" + context},
      {"\x9f", "invalid character '\\u009f'" + context},
      {"\xa0", "invalid character '\\u00a0'" + context},
      {"\xad", "invalid character '\\u00ad'" + context},
      {"\xa1", "invalid character '\xC2\xA1'" + context},
      {"\xe9", "invalid character '\xC3\xA9'" + context},
      {"\xff", "invalid character '\xC3\xBF'" + context},
  });
}

// Bodies that are well-formed but hold the wrong kind of value. The message ends differently for
// the body as a whole and for the content member; null is not a mismatch in either place.
TEST(SaveBodyTest, KindMismatches) {
  const std::string top = " into value of type object";
  const std::string member = " into member content of type string";
  // In "123abc" the number ends before the a, and the rest is ignored as trailing text, so the
  // kind is reported and not a syntax error. The member is named "content" in the message however
  // the body spelled it.
  expectRefused({
      {"1", "json: cannot unmarshal number" + top},
      {" -0.5e3 ", "json: cannot unmarshal number" + top},
      {"0", "json: cannot unmarshal number" + top},
      {"01", "json: cannot unmarshal number" + top},  // the value is "0"
      {"123abc", "json: cannot unmarshal number" + top},
      {"\"text\"", "json: cannot unmarshal string" + top},
      {"true", "json: cannot unmarshal bool" + top},
      {"false", "json: cannot unmarshal bool" + top},
      {"[]", "json: cannot unmarshal array" + top},
      {"[{\"content\":\"a\"}]", "json: cannot unmarshal array" + top},
      {"{\"content\":1}", "json: cannot unmarshal number" + member},
      {"{\"content\":-1.5E+2}", "json: cannot unmarshal number" + member},
      {"{\"content\":true}", "json: cannot unmarshal bool" + member},
      {"{\"content\":false}", "json: cannot unmarshal bool" + member},
      {"{\"content\":{}}", "json: cannot unmarshal object" + member},
      {"{\"contenT\":{\"content\":\"x\"}}", "json: cannot unmarshal object" + member},
      {"{\"content\":[]}", "json: cannot unmarshal array" + member},
      {"{\"CONTENT\":5}", "json: cannot unmarshal number" + member},
      // The first mismatch is reported, and a later good value does not undo it.
      {"{\"content\":1,\"content\":true}", "json: cannot unmarshal number" + member},
      {"{\"content\":[],\"content\":\"x\"}", "json: cannot unmarshal array" + member},
      {"{\"content\":\"ok\",\"content\":{\"a\":[1]}}", "json: cannot unmarshal object" + member},
      {"{\"content\":2} trailing", "json: cannot unmarshal number" + member},
  });
}

// The note beside the text: matched as "content" is, a text or null, and
// the first mismatch of either member is the one reported.
TEST(SaveBodyTest, TheNote) {
  // An empty `error` means the body must decode and `note` is then compared. With an error set,
  // `note` is not looked at.
  struct Case { std::string body; std::string note; std::string error; };
  // The last two cases hold the same two mismatches in opposite order, which shows that position
  // in the body decides the report, not a fixed order of members. A note without any content still
  // decodes.
  const Case cases[] = {
      {R"({"content":"a"})", "", ""},
      {R"({"content":"a","note":"why"})", "why", ""},
      {R"({"NOTE":"upper","content":"a"})", "upper", ""},
      {R"({"content":"a","note":"first","note":null})", "first", ""},
      {R"({"content":"a","note":"\u00e9t\u00e9\n"})", "\xC3\xA9t\xC3\xA9\n", ""},
      {R"({"note":"only"})", "only", ""},
      {R"({"content":"a","note":5})", "", "json: cannot unmarshal number into member note of type string"},
      {R"({"content":"a","note":["x"]})", "", "json: cannot unmarshal array into member note of type string"},
      {R"({"note":true,"content":1})", "", "json: cannot unmarshal bool into member note of type string"},
      {R"({"content":1,"note":true})", "", "json: cannot unmarshal number into member content of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("body: " + c.body);
    const Result<SaveBody> r = decodeSaveBody(c.body);
    if (!c.error.empty()) {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.error);
      // A failed Result has no value, so the note check below must be skipped.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r.value().note, c.note);
  }
}

// Objects and arrays count toward the same depth, and the limit applies to values under members
// the decoder otherwise ignores.
TEST(SaveBodyTest, NestingDepthIsBounded) {
  // Depth 10000 is allowed, one more is not; far deeper input must not
  // exhaust the stack either.
  std::string atLimit = "{\"x\":" + repeat("[", 9999) + repeat("]", 9999) + ",\"content\":\"deep\"}";
  // The outer object is level 1 and the 9999 arrays make 10000. The content member after them must
  // still be read, so closing brackets have to bring the depth back down.
  expectAccepted({{atLimit, "deep"}});
  // The bracket that opens level 10001 is refused as it is read: 10000 open brackets run out of
  // input, one more gives the depth error instead. The million brackets stop at that same point.
  // The last case is exactly at the limit, so it gets past the depth check and fails for its kind.
  expectRefused({
      {repeat("[", 10000) + repeat("]", 10000), "json: cannot unmarshal array into value of type object"},
      {repeat("[", 10000), "unexpected EOF"},
      {repeat("[", 10001), "invalid character '[' exceeded max depth"},
      {repeat("{\"a\":", 10000) + "{", "invalid character '{' exceeded max depth"},
      {repeat("[", 1000000), "invalid character '[' exceeded max depth"},
      {"{\"content\":" + repeat("[", 9999) + repeat("]", 9999) + "}",
       "json: cannot unmarshal array into member content of type string"},
  });
}

// Ties the decoder to appendJsonString: a change to how either treats escapes or invalid bytes
// shows up here.
TEST(SaveBodyTest, RoundTripsWhatTheWriterProduces) {
  // Every text our JSON writer emits comes back byte for byte, except that
  // bytes outside valid UTF-8 come back as U+FFFD on both sides.
  std::string allAscii;
  // Covers all 128 values, including NUL, the quote, the backslash and the control characters,
  // which are refused if they reach the decoder unescaped. The counter is an int because a signed
  // char could never reach 0x80 and the loop would not end.
  for (int c = 0; c < 0x80; ++c) allAscii.push_back(static_cast<char>(c));
  // 43 bytes a line, 4.3 million in all, with characters that need escaping in each line.
  std::string large = repeat("line with \"quotes\", <tags> & \\ back\tslash\r\n", 100000);
  // In the case with \xff, the bytes FF, E2 and 82 are replaced one by one, so five bytes of input
  // come back as eleven.
  const std::vector<Accepted> cases = {
      {"", ""},
      {allAscii, allAscii},
      {std::string(garrowin::api::defaultConfigText()), std::string(garrowin::api::defaultConfigText())},
      {"\xE2\x80\xA8\xE2\x80\xA9\xF0\x9F\x98\x80", "\xE2\x80\xA8\xE2\x80\xA9\xF0\x9F\x98\x80"},
      {"a\xff\xE2\x82z", "a" + kFffd + kFffd + kFffd + "z"},
      {large, large},
  };
  for (const auto& c : cases) {
    std::string body = "{\"content\":";
    // The writer adds the surrounding quotes itself; only the member name and the braces are put
    // on here.
    garrowin::api::appendJsonString(body, c.body);
    body += "}";
    const Result<SaveBody> r = decodeSaveBody(body);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r.value().content, c.content);
  }
}

// Bodies as a configuration save might send them. In the accepted cases the doubled backslashes
// leave a JSON escape in the body, so "\\r\\n" reaches the decoder as four characters and comes
// back as two bytes.
TEST(SaveBodyTest, ConfigurationSaveExamples) {
  expectAccepted({
      // An empty object saves an empty file.
      {"{}", ""},
      // The JSON null alone empties the file too.
      {"null", ""},
      // Further text after the object is ignored.
      {"{\"content\":\"server:\\n  port: 8080\\n\"}\n--boundary--\n", "server:\n  port: 8080\n"},
      // Markup characters and carriage returns pass unchanged, raw or escaped.
      {"{\"content\":\"a<b>&c\\r\\nd\\r\\n\"}", "a<b>&c\r\nd\r\n"},
      {"{\"content\":\"\\u003cb\\u003e \\u0026\\r\\n\"}", "<b> &\r\n"},
  });
  // A bare string is refused even though it is a text: the configuration has to come as a member
  // of an object.
  expectRefused({
      {"{\"content\":42}", "json: cannot unmarshal number into member content of type string"},
      {"42", "json: cannot unmarshal number into value of type object"},
      {"\"edge:\\n\"", "json: cannot unmarshal string into value of type object"},
      {"[\"edge:\"]", "json: cannot unmarshal array into value of type object"},
      {"true", "json: cannot unmarshal bool into value of type object"},
  });
}
