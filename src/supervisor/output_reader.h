// Output capture: the child's two streams become log lines.
//
// Lines are joined across reads, so where a read happens to end never cuts
// a line. A line is handed on at its line feed, at the end of the stream,
// when it reaches kMaxPiece bytes (a longer line is cut into pieces of at
// most that size, which also bounds the memory per reader) or when no new
// byte has come for kIdleFlush (so a prompt without a line feed still
// shows). Each piece is trimmed of white space as Go's strings.TrimSpace
// trims it (ASCII and Unicode white space; invalid UTF-8 is not white
// space); empty pieces are skipped; a piece containing "DEV MODE" turns the
// dev-mode flag on.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manager/launch.h"
#include "platform/process.h"

namespace garrowin {

class LogSink;
class StatusRecord;

// `s` without leading and trailing white space.
std::string_view trimSpace(std::string_view s);

// Turns a byte stream into lines. Pure and single-threaded.
class LineAssembler {
 public:
  static constexpr std::size_t kMaxPiece = 4096;

  struct Output {
    std::vector<std::string_view> lines;  // trimmed, non-empty, in order
    bool devMode = false;                 // some line contains "DEV MODE"
    void clear() {
      lines.clear();
      devMode = false;
    }
  };

  // Cuts `data` into lines and appends the finished ones to `out`; keeps an
  // unfinished tail for the next call. The views point into `data` or into
  // the assembler and stay valid until the next call of feed or flush.
  void feed(std::string_view data, Output& out);

  // Hands on the unfinished tail, if any (idle time or end of stream).
  void flush(Output& out);

  // True while an unfinished tail is held.
  bool pending() const { return !tail_.empty(); }
  // That tail, for a reader that hands its stream over to a new image.
  std::string_view tail() const { return tail_; }

 private:
  // `search`: the piece may hold "DEV MODE" (false when its read has none).
  void emit(std::string_view piece, Output& out, bool search);

  std::string tail_;    // bytes after the last cut; always < kMaxPiece
  std::string joined_;  // the tail completed during the current call
};

// How long a tail may wait for more bytes before it is logged as it is.
inline constexpr std::chrono::milliseconds kIdleFlush{250};

// Size of each reader's one read buffer: a flood is taken in reads of several
// times the log's 1000 lines of 100 bytes (see LogBuffer::appendAll).
inline constexpr std::size_t kReadBuffer = 256 * 1024;

// Reads `stream` until it ends, handing each read's lines to `publish` (the
// output may hold none). A stream held for a hand-over gets the unfinished
// line, and the reader waits in it (OutputStream::park). With `idleFlush`, an unfinished tail is handed on
// once no byte has come for that long; without it, only at the stream's end.
// The views in the output stay valid until `publish` returns.
void readLines(platform::OutputStream& stream, const std::function<void(const LineAssembler::Output&)>& publish,
               std::optional<std::chrono::milliseconds> idleFlush, std::size_t bufferSize);

// Reads `stream` (one of `child`'s streams, which `child` keeps alive) until
// it ends, appending each read's lines to the log under one hold of its lock
// and setting the record's devMode while `launch` (given to
// StatusMachine::beginDevMode) is current, that is while the child has not
// been stopped or replaced; its
// lines reach the log either way. Run once per stream, on a background task.
// `bufferSize` is there for measurements; lines do not depend on it.
void readOutput(LogSink& log, StatusRecord& status, std::shared_ptr<platform::Process> child,
                platform::OutputStream& stream, const Launch& launch, std::size_t bufferSize = kReadBuffer);

}  // namespace garrowin
