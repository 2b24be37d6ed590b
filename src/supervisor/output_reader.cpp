#include "supervisor/output_reader.h"

#include <cstring>

#include "manager/log_sink.h"
#include "manager/status_record.h"
#include "manager/status_machine.h"

namespace garrowin {
namespace {

using U = unsigned char;

bool asciiSpace(U c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The white space outside ASCII, as UTF-8: U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::size_t wideSpaceAt(const U* p, std::size_t n) {
  if (n >= 2 && p[0] == 0xC2 && (p[1] == 0x85 || p[1] == 0xA0)) return 2;
  if (n < 3) return 0;
  if (p[0] == 0xE1) return p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
  if (p[0] == 0xE2 && p[1] == 0x80)
    return (p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF ? 3 : 0;
  if (p[0] == 0xE2) return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;
  if (p[0] == 0xE3) return p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
  return 0;
}

// Length of the white-space character that starts at p, or 0.
std::size_t spaceStartingAt(const U* p, std::size_t n) {
  if (asciiSpace(p[0])) return 1;
  return p[0] < 0x80 ? 0 : wideSpaceAt(p, n);
}

// Length of the white-space character that ends at p + n, or 0. A lead
// byte can never be mistaken for a continuation byte, so matching the
// encodings at the end finds exactly what decoding the last rune finds.
std::size_t spaceEndingAt(const U* p, std::size_t n) {
  if (asciiSpace(p[n - 1])) return 1;
  if (p[n - 1] < 0x80) return 0;
  if (n >= 2 && wideSpaceAt(p + n - 2, 2) == 2) return 2;
  if (n >= 3 && wideSpaceAt(p + n - 3, 3) == 3) return 3;
  return 0;
}

constexpr std::string_view kDevMode = "DEV MODE";

// A byte that can neither begin nor end a white-space character.
bool plainAscii(char c) { return static_cast<U>(c) > ' ' && static_cast<U>(c) < 0x80; }

}  // namespace

std::string_view trimSpace(std::string_view s) {
  const U* p = reinterpret_cast<const U*>(s.data());
  std::size_t begin = 0, end = s.size();
  while (begin < end) {
    std::size_t k = spaceStartingAt(p + begin, end - begin);
    if (k == 0) break;
    begin += k;
  }
  while (end > begin) {
    std::size_t k = spaceEndingAt(p + begin, end - begin);
    if (k == 0) break;
    end -= k;
  }
  return s.substr(begin, end - begin);
}

void LineAssembler::emit(std::string_view piece, Output& out, bool search) {
  // Most lines begin and end with such a byte: nothing to trim.
  const bool plain = !piece.empty() && plainAscii(piece.front()) && plainAscii(piece.back());
  const std::string_view line = plain ? piece : trimSpace(piece);
  if (line.empty()) return;
  out.lines.push_back(line);
  // One line is enough for the flag; the rest need not be searched.
  if (search && !out.devMode && line.find(kDevMode) != std::string_view::npos) out.devMode = true;
}

void LineAssembler::feed(std::string_view data, Output& out) {
  std::size_t pos = 0;
  if (!tail_.empty()) {
    // Only the first line of this read can continue the tail.
    const std::size_t room = kMaxPiece - tail_.size();
    const std::size_t look = data.size() < room ? data.size() : room;
    const void* nl = std::memchr(data.data(), '\n', look);
    if (!nl && data.size() < room) {
      tail_.append(data);
      return;
    }
    const std::size_t cut = nl ? static_cast<const char*>(nl) - data.data() : room;
    joined_.assign(tail_).append(data.substr(0, cut));
    tail_.clear();
    pos = nl ? cut + 1 : cut;
    emit(joined_, out, true);
  }
  // A read without the words has no line with them: one search of the
  // whole read instead of one per line.
  const bool search = data.find(kDevMode, pos) != std::string_view::npos;
  while (pos < data.size()) {
    const std::size_t rest = data.size() - pos;
    const std::size_t look = rest < kMaxPiece ? rest : kMaxPiece;
    const void* nl = std::memchr(data.data() + pos, '\n', look);
    if (nl) {
      const std::size_t len = static_cast<const char*>(nl) - (data.data() + pos);
      emit(data.substr(pos, len), out, search);
      pos += len + 1;
    } else if (rest >= kMaxPiece) {
      emit(data.substr(pos, kMaxPiece), out, search);
      pos += kMaxPiece;
    } else {
      tail_.assign(data.substr(pos));
      break;
    }
  }
}

void LineAssembler::flush(Output& out) {
  if (tail_.empty()) return;
  joined_.swap(tail_);
  tail_.clear();
  emit(joined_, out, true);
}

void readLines(platform::OutputStream& stream, const std::function<void(const LineAssembler::Output&)>& publish,
               std::optional<std::chrono::milliseconds> idleFlush, std::size_t bufferSize) {
  // Not zeroed: a page of it takes memory only once a read reaches it.
  const std::unique_ptr<char[]> buffer(new char[bufferSize]);
  LineAssembler assembler;
  LineAssembler::Output out;
  for (;;) {
    const int timeout = idleFlush && assembler.pending() ? static_cast<int>(idleFlush->count()) : -1;
    const platform::IoResult r = stream.read(buffer.get(), bufferSize, timeout);
    out.clear();
    switch (r.outcome) {
      case platform::IoOutcome::Data:
        assembler.feed(std::string_view(buffer.get(), r.bytes), out);
        break;
      case platform::IoOutcome::TimedOut:
        assembler.flush(out);
        break;
      case platform::IoOutcome::Held:
        // Everything read so far is published; the unfinished line goes
        // with the stream.
        stream.park(assembler.tail());
        continue;
      case platform::IoOutcome::Ended:
      case platform::IoOutcome::Error:
        assembler.flush(out);
        publish(out);
        return;
    }
    publish(out);
  }
}

void readOutput(LogSink& log, StatusRecord& status, std::shared_ptr<platform::Process> child,
                platform::OutputStream& stream, const Launch& launch, std::size_t bufferSize) {
  readLines(
      stream,
      [&](const LineAssembler::Output& out) {
        if (!out.lines.empty()) log.appendLogs(out.lines);
        // After the lines, never with logsMu held: this takes statusMu.
        if (out.devMode) StatusMachine::devModeSeen(status, launch);
      },
      kIdleFlush, bufferSize);
}

}  // namespace garrowin
