// Output capture: joining reads into lines, cutting long lines, trimming as
// Go's strings.TrimSpace does, "DEV MODE", and the reader loop's idle flush.
#include "supervisor/output_reader.h"
#include "support/status_support.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "manager/gui.h"

namespace {

using garrowin::LineAssembler;
using garrowin::trimSpace;

// Gathers what a LineAssembler hands out over a whole run, as strings of its own. The assembler
// tests push chunks through feed, one chunk standing for one read, and end with flush, which
// releases a line that never got its line feed. The readOutput tests go one level up: a scripted
// stream supplies the reads, and the results are looked up in the GUI's log and its dev mode flag.
// There the time limit passed to each read matters as well, because it decides when an unfinished
// line is flushed.
struct Collected {
  std::vector<std::string> lines;
  bool devMode = false;
};

// Adds one output to the total. The flag is or-ed in, so a later read without "DEV MODE" can't
// take back an earlier find.
void take(const LineAssembler::Output& out, Collected& c) {
  for (auto l : out.lines) c.lines.emplace_back(l);
  c.devMode = c.devMode || out.devMode;
}

Collected assemble(const std::vector<std::string>& chunks) {
  LineAssembler a;
  LineAssembler::Output out;
  Collected c;
  for (const auto& chunk : chunks) {
    // Starts each read with an empty output, so that take adds just what this read produced and no
    // line is counted twice.
    out.clear();
    a.feed(chunk, out);
    take(out, c);
  }
  // The end of the stream: without the flush, a tail such as the "c" of "a\nb\nc" would be missing
  // from the result.
  out.clear();
  a.flush(out);
  take(out, c);
  return c;
}

TEST(LineAssembler, TurnsReadsIntoLines) {
  const std::string longLine(10000, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // Lines are trimmed at both ends and dropped if nothing remains, so blank output yields no lines
  // at all. That also deals with CRLF, even when the CR ends one read and the LF starts the next.
  // White space inside a line and bytes that aren't valid UTF-8 pass through unchanged.
  const Case cases[] = {
      {"CRLF lines in one read", {"first\r\nsecond\r\n"}, {"first", "second"}},
      {"a line split over three reads", {"hel", "lo wor", "ld\n"}, {"hello world"}},
      {"several lines and a tail", {"a\nb\nc"}, {"a", "b", "c"}},
      {"CR and LF in different reads", {"abc\r", "\n", "def\r", "\nghi"}, {"abc", "def", "ghi"}},
      {"blank output", {"\n\n   \n\t\r\n", " \xC2\xA0 \n", "\r\n"}, {}},
      {"nothing at all", {}, {}},
      {"inner white space kept", {"  a  b\t c  \n"}, {"a  b\t c"}},
      {"lines joined across many reads",
       {"one\ntw", "o\nthr", "ee", "\nfour\n"},
       {"one", "two", "three", "four"}},
      {"non-ASCII bytes unchanged", {"caf\xC3\xA9 \xE9t\xE9\n"}, {"caf\xC3\xA9 \xE9t\xE9"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(assemble(c.chunks).lines, c.lines) << c.name;
  }
}

TEST(LineAssembler, CutsLongLinesIntoPiecesOfAtMost4096Bytes) {
  const std::string a4096(4096, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::size_t> sizes;
  };
  // In the first row the reads add up as 3000, then 6000, which gives a piece and leaves 1904,
  // then 4904, which gives a piece and leaves 808, and the last 1000 make 1808. A line of exactly
  // 4096 bytes must not be followed by an empty piece, even if its CRLF comes in a later read.
  const Case cases[] = {
      {"10000 bytes in reads of 3000",
       {std::string(3000, 'x'), std::string(3000, 'x'), std::string(3000, 'x'),
        std::string(1000, 'x') + "\n"},
       {4096, 4096, 1808}},
      {"9000 bytes in one read, no line feed", {std::string(9000, 'x')}, {4096, 4096, 808}},
      {"exactly 4096 bytes and a line feed", {a4096 + "\n"}, {4096}},
      {"exactly 4096 bytes, CRLF split off", {a4096, "\r\n"}, {4096}},
      {"4097 bytes", {a4096 + "b\n"}, {4096, 1}},
      {"a tail completed to 4096 by the next read", {std::string(4000, 'x'), std::string(200, 'y')},
       {4096, 104}},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> sizes;
    for (const auto& l : assemble(c.chunks).lines) sizes.push_back(l.size());
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
}

// A piece goes out as soon as it reaches 4096 bytes, so a long line without a line feed can't pile
// up: 4000 bytes wait, and 96 more complete the piece and leave nothing pending.
TEST(LineAssembler, HandsOnAFullPieceWithoutWaitingForMore) {
  LineAssembler a;
  LineAssembler::Output out;
  a.feed(std::string(4000, 'x'), out);
  EXPECT_TRUE(out.lines.empty());
  EXPECT_TRUE(a.pending());
  a.feed(std::string(96, 'y'), out);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], std::string(4000, 'x') + std::string(96, 'y'));
  EXPECT_FALSE(a.pending());
}

// After the first read "partial" is held back, and pending() says so; the reader loop depends on
// such a tail being flushed or completed later.
TEST(LineAssembler, KeepsTheTailUntilItsLineFeedComes) {
  LineAssembler a;
  LineAssembler::Output out;
  a.feed("done\npartial", out);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], "done");
  EXPECT_TRUE(a.pending());
  out.clear();
  // The tail is joined before trimming, so the leading space of this read survives as the one
  // between the two words.
  a.feed(" line\n", out);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], "partial line");
  EXPECT_FALSE(a.pending());
}

TEST(LineAssembler, ReportsDevModeOnWholeLines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool devMode;
  };
  // The search is case-sensitive and looks at finished lines, not at single reads, so words split
  // over reads are found once joined. Each piece of a cut line is searched by itself: 4092 bytes
  // plus "DEV " fill the first piece, "MODE" falls into the second, and neither matches.
  const Case cases[] = {
      {"after other words", {"Server running in DEV MODE\n"}, true},
      {"split across two writes", {"Running in DEV ", "MODE now\n"}, true},
      {"split inside the word", {"DE", "V MO", "DE"}, true},
      {"lower case", {"dev mode\n"}, false},
      {"mixed case", {"Dev Mode\n"}, false},
      {"split by a line feed", {"DEV\nMODE\n"}, false},
      {"not in any line", {"production\n"}, false},
      {"a later line of a read", {"a\nb\nc DEV MODE d\ne\n"}, true},
      {"a later line, the read's first line ending a tail", {"ab", "c\nDEV MODE\n"}, true},
      {"cut apart at 4096 bytes", {std::string(4092, 'x') + "DEV MODE\n"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(assemble(c.chunks).devMode, c.devMode) << c.name;
  }
}

TEST(TrimSpace, TrimsWhatGoTrimSpaceTrims) {
  // Every character that Go's unicode.IsSpace accepts.
  const char* spaces[] = {
      " ", "\t", "\n", "\v", "\f", "\r",
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80",
  };
  for (const char* sp : spaces) {
    // Doubling the character on both sides shows that trimming repeats and steps over whole
    // multi-byte sequences, while the space between x and y stays.
    const std::string s = std::string(sp) + sp + "x y" + sp + sp;
    EXPECT_EQ(trimSpace(s), "x y") << testing::PrintToString(sp);
    EXPECT_EQ(trimSpace(std::string(sp) + sp), "") << testing::PrintToString(sp);
  }
}

TEST(TrimSpace, LeavesOtherCharactersAndInvalidBytes) {
  struct Case {
    std::string in, out;
  };
  // Trimming goes by complete UTF-8 sequences, not by single bytes. In " \x85x\xA0 " the outer
  // spaces go, but the lone bytes 85 and A0 stay, although U+0085 and U+00A0 are white space when
  // properly encoded.
  const Case cases[] = {
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},                          // U+180E, no longer a space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // byte-order mark
      {"\xC2 x \xA0", "\xC2 x \xA0"},                               // halves of U+00A0
      {" \x85x\xA0 ", "\x85x\xA0"},                                 // lone continuation bytes
      {"\xE2\x80 x", "\xE2\x80 x"},                                 // truncated sequence
      {"x\xE3\x80", "x\xE3\x80"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.out) << testing::PrintToString(c.in);
  }
}

// A stream that plays back a list of read results and records the time
// limit of every read.
class PlaybackStream : public garrowin::platform::OutputStream {
 public:
  struct Step {
    garrowin::platform::IoOutcome status;
    std::string data;
  };
  explicit PlaybackStream(std::deque<Step> steps) : steps_(std::move(steps)) {}

  garrowin::platform::IoResult read(char* buffer, std::size_t capacity, int timeoutMs) override {
    timeouts.push_back(timeoutMs);
    // A used-up script reads as the end of the stream, so the reader loop can't hang on it.
    if (steps_.empty()) return {garrowin::platform::IoOutcome::Ended, 0};
    Step s = steps_.front();
    steps_.pop_front();
    // The copy below goes by the length of the step, not by the capacity, so a step has to fit
    // into the reader's buffer.
    EXPECT_LE(s.data.size(), capacity);
    s.data.copy(buffer, s.data.size());
    return {s.status, s.data.size()};
  }
  std::vector<int> timeouts;

 private:
  std::deque<Step> steps_;
};

// Returns the log's messages without their prefix, cutting each line after its first "] "; the
// lines are expected to have one.
std::vector<std::string> messages(const garrowin::GUI& gui) {
  std::vector<std::string> out;
  gui.readLogs([&](const garrowin::LogBuffer& log) {
    log.forEach([&](const std::string& line) { out.push_back(line.substr(line.find("] ") + 2)); });
  });
  return out;
}

TEST(ReadOutput, FlushesAnIdleTailAndWaitsWithoutLimitOtherwise) {
  using garrowin::platform::IoOutcome;
  auto gui = garrowin::NewGUI({"/nonexistent", "0"});
  // Traced through: "prompt> " waits until the timeout flushes it as "prompt>"; "a" goes out at
  // once and "b" waits; the next read completes "bc" and leaves "DEV "; "MODE" joins it, and the
  // end of the stream flushes "DEV MODE".
  PlaybackStream stream({
      {IoOutcome::Data, "prompt> "},
      {IoOutcome::TimedOut, ""},
      {IoOutcome::Data, "a\nb"},
      {IoOutcome::Data, "c\nDEV "},
      {IoOutcome::Data, "MODE"},
      {IoOutcome::Ended, ""},
  });
  // Runs on the test's own thread and returns when the stream ends, so the checks need no waiting.
  garrowin::readOutput(*gui, *gui, nullptr, stream, garrowin::devModeLaunch(*gui));
  EXPECT_EQ(messages(*gui), (std::vector<std::string>{"prompt>", "a", "bc", "DEV MODE"}));
  EXPECT_TRUE(gui->devModeOn());
  const int idle = static_cast<int>(garrowin::kIdleFlush.count());
  // The limit is -1, no limit, while no line is begun, and the idle time while a tail is pending.
  // Hence -1 for the first read and again right after the timeout has flushed the prompt.
  EXPECT_EQ(stream.timeouts, (std::vector<int>{-1, idle, -1, idle, idle, idle}));
}

// A read error ends the loop just as the end of the stream does, and the unfinished "half" is
// still flushed into the log.
TEST(ReadOutput, KeepsWhatCameBeforeAReadError) {
  using garrowin::platform::IoOutcome;
  auto gui = garrowin::NewGUI({"/nonexistent", "0"});
  PlaybackStream stream({{IoOutcome::Data, "whole\nhalf"}, {IoOutcome::Error, ""}});
  garrowin::readOutput(*gui, *gui, nullptr, stream, garrowin::devModeLaunch(*gui));
  EXPECT_EQ(messages(*gui), (std::vector<std::string>{"whole", "half"}));
  EXPECT_FALSE(gui->devModeOn());
}

}  // namespace
