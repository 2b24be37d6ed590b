#include "api/save_body.h"

#include <cstdint>
#include <vector>

#include "platform/text.h"

// Two passes over the body. The scanner finds where the first JSON value ends
// and reports the first syntax fault, byte by byte, as a Go encoding/json
// Decoder does (its texts are the ones clients see). Only a value that scans
// cleanly is then decoded, so a syntax fault always wins over a kind mismatch.
// Both passes are loops with an explicit stack: deep nesting costs heap, not
// call stack, and the work is linear in the body's size.

namespace garrowin::api {
namespace {

constexpr std::size_t kMaxDepth = 10000;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The byte as a quoted character, the form the error texts use: the byte is
// read as the code point of the same number and quoted like a Go string
// between single quotes ('\n', '\x01', '\\', '\'', '"', '\u0080', 'ÿ').
std::string quoteChar(unsigned char c) {
  const char* kHex = platform::kHexLower;
  switch (c) {
    case '\'': return "'\\''";
    case '"': return "'\"'";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  std::string s = "'";
  if (c < 0x20 || c == 0x7F) {
    s += "\\x";
    s += kHex[c >> 4];
    s += kHex[c & 15];
  } else if (c < 0x7F) {
    s += static_cast<char>(c);
  } else if (c <= 0xA0 || c == 0xAD) {  // C1 controls, no-break space, soft hyphen
    s += "\\u00";
    s += kHex[c >> 4];
    s += kHex[c & 15];
  } else {
    platform::appendUtf8(s, c);
  }
  s += '\'';
  return s;
}

enum class Step {
  Continue,  // the byte belongs to the value, which goes on
  End,       // the value ended before this byte
  EndAfter,  // this byte closed the value
  Error,
};

// The JSON scanner as a state machine, one byte per step.
class Scanner {
 public:
  Step step(unsigned char c) {
    switch (state_) {
      case State::BeginValue: return beginValue(c);
      case State::BeginValueOrEmpty:
        if (isSpace(c)) return Step::Continue;
        if (c == ']') return endValue(c);
        return beginValue(c);
      case State::BeginStringOrEmpty:
        if (isSpace(c)) return Step::Continue;
        if (c == '}') {
          stack_.back() = Frame::ObjectValue;
          return endValue(c);
        }
        return beginString(c);
      case State::BeginString: return beginString(c);
      case State::EndValue: return endValue(c);
      case State::InString:
        if (c == '"') return next(State::EndValue);
        if (c == '\\') return next(State::InStringEsc);
        if (c < 0x20) return fail(c, "in string literal");
        return Step::Continue;
      case State::InStringEsc:
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            return next(State::InString);
          case 'u':
            count_ = 0;
            return next(State::InStringEscU);
          default:
            return fail(c, "in string escape code");
        }
      case State::InStringEscU:
        if (platform::hexDigitValue(c) < 0) return fail(c, "in \\u hexadecimal character escape");
        if (++count_ == 4) state_ = State::InString;
        return Step::Continue;
      case State::Neg:
        if (c == '0') return next(State::Zero);
        if (c >= '1' && c <= '9') return next(State::Digits);
        return fail(c, "in numeric literal");
      case State::Digits:
        if (isDigit(c)) return Step::Continue;
        return afterInteger(c);
      case State::Zero: return afterInteger(c);
      case State::Dot:
        if (isDigit(c)) return next(State::Dot0);
        return fail(c, "after decimal point in numeric literal");
      case State::Dot0:
        if (isDigit(c)) return Step::Continue;
        if (c == 'e' || c == 'E') return next(State::E);
        return endValue(c);
      case State::E:
        if (c == '+' || c == '-') return next(State::ESign);
        return exponentSign(c);
      case State::ESign: return exponentSign(c);
      case State::E0:
        if (isDigit(c)) return Step::Continue;
        return endValue(c);
      case State::Literal:
        if (c != static_cast<unsigned char>(literal_[count_])) {
          return fail(c, std::string("in literal ") + literal_ + " (expecting '" +
                             literal_[count_] + "')");
        }
        if (literal_[++count_] == '\0') state_ = State::EndValue;
        return Step::Continue;
      case State::Failed: break;
    }
    return Step::Error;
  }

  const std::string& error() const { return error_; }

 private:
  enum class State : std::uint8_t {
    BeginValue, BeginValueOrEmpty, BeginStringOrEmpty, BeginString, EndValue,
    InString, InStringEsc, InStringEscU,
    Neg, Zero, Digits, Dot, Dot0, E, ESign, E0,
    Literal, Failed,
  };
  enum class Frame : std::uint8_t { ObjectKey, ObjectValue, ArrayValue };

  Step next(State s) {
    state_ = s;
    return Step::Continue;
  }

  Step fail(unsigned char c, std::string_view context) {
    state_ = State::Failed;
    error_ = "invalid character " + quoteChar(c) + " ";
    error_ += context;
    return Step::Error;
  }

  Step push(unsigned char c, Frame frame, State s) {
    stack_.push_back(frame);
    if (stack_.size() > kMaxDepth) return fail(c, "exceeded max depth");
    return next(s);
  }

  Step beginLiteral(const char* word) {
    literal_ = word;
    count_ = 1;
    return next(State::Literal);
  }

  Step beginValue(unsigned char c) {
    if (isSpace(c)) return Step::Continue;
    switch (c) {
      case '{': return push(c, Frame::ObjectKey, State::BeginStringOrEmpty);
      case '[': return push(c, Frame::ArrayValue, State::BeginValueOrEmpty);
      case '"': return next(State::InString);
      case '-': return next(State::Neg);
      case '0': return next(State::Zero);
      case 't': return beginLiteral("true");
      case 'f': return beginLiteral("false");
      case 'n': return beginLiteral("null");
      default: break;
    }
    if (c >= '1' && c <= '9') return next(State::Digits);
    return fail(c, "looking for beginning of value");
  }

  Step beginString(unsigned char c) {
    if (isSpace(c)) return Step::Continue;
    if (c == '"') return next(State::InString);
    return fail(c, "looking for beginning of object key string");
  }

  Step afterInteger(unsigned char c) {
    if (c == '.') return next(State::Dot);
    if (c == 'e' || c == 'E') return next(State::E);
    return endValue(c);
  }

  Step exponentSign(unsigned char c) {
    if (isDigit(c)) return next(State::E0);
    return fail(c, "in exponent of numeric literal");
  }

  // After a complete value: a separator, the end of a container, or (at the
  // top level) anything, which ends the value without being part of it.
  Step endValue(unsigned char c) {
    if (stack_.empty()) return Step::End;
    if (isSpace(c)) return next(State::EndValue);
    Frame& top = stack_.back();
    switch (top) {
      case Frame::ObjectKey:
        if (c == ':') {
          top = Frame::ObjectValue;
          return next(State::BeginValue);
        }
        return fail(c, "after object key");
      case Frame::ObjectValue:
        if (c == ',') {
          top = Frame::ObjectKey;
          return next(State::BeginString);
        }
        if (c == '}') return pop();
        return fail(c, "after object key:value pair");
      case Frame::ArrayValue:
        if (c == ',') return next(State::BeginValue);
        if (c == ']') return pop();
        return fail(c, "after array element");
    }
    return Step::Error;
  }

  Step pop() {
    stack_.pop_back();
    if (stack_.empty()) return Step::EndAfter;
    return next(State::EndValue);
  }

  State state_ = State::BeginValue;
  std::vector<Frame> stack_;
  const char* literal_ = "";
  int count_ = 0;  // letters of literal_ matched, or hex digits of a \u escape
  std::string error_;
};

// The length of the first value, leading white space included.
Result<std::size_t> scanFirstValue(std::string_view body) {
  Scanner scanner;
  for (std::size_t i = 0; i < body.size(); ++i) {
    switch (scanner.step(static_cast<unsigned char>(body[i]))) {
      case Step::Continue: break;
      case Step::End: return i;
      case Step::EndAfter: return i + 1;
      case Step::Error: return Status::failed(scanner.error());
    }
  }
  // At the end of the body a complete number or literal still needs a
  // delimiter to be known complete; a blank stands in for it.
  if (scanner.step(' ') == Step::End) return body.size();
  for (char c : body) {
    if (!isSpace(static_cast<unsigned char>(c))) return Status::failed("unexpected EOF");
  }
  return Status::failed("EOF");
}

// Decodes one value that the scanner has accepted, so it needs no checks of
// its own for syntax.
class Decoder {
 public:
  explicit Decoder(std::string_view value) : v_(value) {}

  Result<SaveBody> run() {
    skipSpace();
    const char c = v_[p_];
    if (c == 'n') return SaveBody{};
    if (c != '{') return Status::failed(typeError(c, "value of type object"));
    std::string content, note;
    std::string error;
    bool present = false;
    ++p_;
    skipSpace();
    while (v_[p_] != '}') {
      const std::string key = readString();
      const bool isContent = isKey(key, "content");
      const bool isNote = !isContent && isKey(key, "note");
      skipSpace();
      ++p_;  // ':'
      skipSpace();
      const char k = v_[p_];
      if ((isContent || isNote) && k == '"') {
        (isContent ? content : note) = readString();
        present = present || isContent;
      } else {
        // A null leaves what an earlier occurrence set; other kinds are
        // refused, the first refusal being the one reported.
        if ((isContent || isNote) && k != 'n' && error.empty())
          error = typeError(k, isContent ? "member content of type string" : "member note of type string");
        skipValue();
      }
      skipSpace();
      if (v_[p_] == ',') {
        ++p_;
        skipSpace();
      }
    }
    if (!error.empty()) return Status::failed(std::move(error));
    return SaveBody{std::move(content), present, std::move(note)};
  }

 private:
  // `key` is `name` (lower case) without regard to ASCII case.
  static bool isKey(std::string_view key, std::string_view name) {
    if (key.size() != name.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
      char c = key[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != name[i]) return false;
    }
    return true;
  }

  static std::string typeError(char first, std::string_view target) {
    std::string_view kind;
    switch (first) {
      case '{': kind = "object"; break;
      case '[': kind = "array"; break;
      case '"': kind = "string"; break;
      case 't': case 'f': kind = "bool"; break;
      default: kind = "number"; break;
    }
    std::string s = "json: cannot unmarshal ";
    s += kind;
    s += " into ";
    s += target;
    return s;
  }

  void skipSpace() {
    while (p_ < v_.size() && isSpace(static_cast<unsigned char>(v_[p_]))) ++p_;
  }

  std::uint32_t hex4(std::size_t at) const {
    std::uint32_t r = 0;
    for (std::size_t k = 0; k < 4; ++k) r = r * 16 + static_cast<std::uint32_t>(platform::hexDigitValue(v_[at + k]));
    return r;
  }

  // The string at p_, unescaped; ill-formed UTF-8 bytes and unpaired
  // surrogate escapes each become U+FFFD.
  std::string readString() {
    std::string out;
    ++p_;
    for (;;) {
      std::size_t run = p_;
      while (true) {
        const unsigned char c = static_cast<unsigned char>(v_[run]);
        if (c == '"' || c == '\\' || c >= 0x80) break;
        ++run;
      }
      out.append(v_.substr(p_, run - p_));
      p_ = run;
      const unsigned char c = static_cast<unsigned char>(v_[p_]);
      if (c == '"') {
        ++p_;
        return out;
      }
      if (c >= 0x80) {
        const std::size_t n = platform::utf8SequenceLength(v_, p_);
        if (n == 0) {
          out.append(kReplacement);
          ++p_;
        } else {
          out.append(v_.substr(p_, n));
          p_ += n;
        }
        continue;
      }
      const char e = v_[p_ + 1];
      p_ += 2;
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t r = hex4(p_);
          p_ += 4;
          if (r >= 0xD800 && r < 0xE000) {
            // Only a high surrogate directly followed by an escaped low one
            // makes a pair; otherwise the escape after it is left for the
            // next round.
            if (r < 0xDC00 && v_.size() - p_ >= 6 && v_[p_] == '\\' && v_[p_ + 1] == 'u') {
              const std::uint32_t low = hex4(p_ + 2);
              if (low >= 0xDC00 && low < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
                p_ += 6;
              } else {
                r = 0xFFFD;
              }
            } else {
              r = 0xFFFD;
            }
          }
          platform::appendUtf8(out, r);
          break;
        }
        default: out.push_back(e); break;  // '"', '\\', '/'
      }
    }
  }

  void skipString() {
    ++p_;
    while (v_[p_] != '"') p_ += v_[p_] == '\\' ? 2 : 1;
    ++p_;
  }

  void skipValue() {
    const char c = v_[p_];
    if (c == '"') {
      skipString();
    } else if (c == '{' || c == '[') {
      std::size_t depth = 0;
      do {
        const char d = v_[p_];
        if (d == '"') {
          skipString();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++p_;
      } while (depth > 0);
    } else if (c == 't' || c == 'n') {
      p_ += 4;
    } else if (c == 'f') {
      p_ += 5;
    } else {
      while (p_ < v_.size()) {
        const char d = v_[p_];
        if (!isDigit(static_cast<unsigned char>(d)) && d != '-' && d != '+' && d != '.' && d != 'e' && d != 'E') break;
        ++p_;
      }
    }
  }

  std::string_view v_;
  std::size_t p_ = 0;
};

}  // namespace

Result<SaveBody> decodeSaveBody(std::string_view body) {
  const Result<std::size_t> length = scanFirstValue(body);
  if (!length.ok()) return length.status();
  return Decoder(body.substr(0, length.value())).run();
}

}  // namespace garrowin::api
