// The log file's writer on real files: the line form, appending, rotation,
// a file moved away, a writer held up while lines keep coming, a rotation
// that fails. Portable: the Windows build runs it under Wine, through the
// Windows side of the file operations.
#include "manager/log_file.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "support/manual_clock.h"
#include "support/recording_sink.h"

namespace garrowin {
namespace {

namespace fs = std::filesystem;

class Dir {
 public:
  Dir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("garrowin-logfile-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// The message of a file line, after its date and the blank.
std::string messageOf(const std::string& line) { return line.substr(line.find(' ') + 1); }

const std::regex kLine(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d \S.*$)");

struct Writer {
  testing_support::RecordingSink notices;
  testing_support::ManualClock clock;
  std::unique_ptr<LogFile> file;

  explicit Writer(LogFileSettings settings, std::function<void()> beforeWrite = {}) {
    file = std::make_unique<LogFile>(std::move(settings), notices, clock);
    file->beforeWrite = std::move(beforeWrite);
    const Status opened = file->open();
    EXPECT_TRUE(opened.ok()) << opened.message();
    EXPECT_TRUE(file->start(platform::startThread).ok());
  }
  void line(const std::string& m, std::int64_t at = platform::nowMilliseconds()) { file->takeLine(at, m); }
  void flush() { ASSERT_TRUE(file->flush(std::chrono::seconds(30))); }
};

LogFileSettings settingsFor(const std::string& path, std::uint64_t maxSize = 0, std::uint64_t old = 3) {
  LogFileSettings s;
  s.path = path;
  s.maxSize = maxSize;
  s.maxOldFiles = old;
  return s;
}

TEST(LogFile, EveryLineCarriesTheLocalDateWithMillisecondsAndOffset) {
  Dir dir;
  const std::string path = dir.file("x.log");
  // 2027-01-15T08:00:00.007 UTC and a second later, a millisecond short.
  const std::int64_t at = 1'800'000'000'007;
  {
    Writer w(settingsFor(path));
    w.line("Server started (PID: 4242)", at);
    w.line("two\nlines\rin one", at + 999);
    w.flush();
  }
  const auto lines = linesOf(readAll(path));
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, kLine)) << l;
  const std::string whole = platform::localRfc3339(1'800'000'000);
  EXPECT_EQ(lines[0], whole.substr(0, 19) + ".007" + whole.substr(19) + " Server started (PID: 4242)");
  EXPECT_EQ(lines[1].substr(19, 4), ".006");
  // A line break inside a message would start a line without a date.
  EXPECT_EQ(messageOf(lines[1]), "two lines in one");
}

TEST(LogFile, AppendsToWhatIsThereAcrossRuns) {
  Dir dir;
  const std::string path = dir.file("x.log");
  {
    std::ofstream(path, std::ios::binary) << "kept from before\n";
  }
  for (const char* run : {"first run", "second run"}) {
    Writer w(settingsFor(path));
    w.line(run);
    w.flush();
  }
  const auto lines = linesOf(readAll(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "kept from before");
  EXPECT_EQ(messageOf(lines[1]), "first run");
  EXPECT_EQ(messageOf(lines[2]), "second run");
}

// Numbered lines of several lengths through rotation; returns the files from
// the oldest to the newest.
std::vector<std::string> rotateThrough(const std::string& path, std::uint64_t maxSize, std::uint64_t old, int count,
                                       std::size_t& longest) {
  Writer w(settingsFor(path, maxSize, old));
  longest = 0;
  for (int i = 1; i <= count; ++i) {
    const std::string m = "line " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i * 7 % 53), 'x');
    w.line(m);
    longest = std::max(longest, m.size() + 30 + 1);
    // Some lines one at a time, some many to one batch.
    if (i % 37 == 0) w.flush();
  }
  w.flush();
  std::vector<std::string> files;
  for (std::uint64_t k = old; k >= 1; --k) files.push_back(path + "." + std::to_string(k));
  files.push_back(path);
  return files;
}

TEST(LogFile, RotatesBySizeKeepingNOldFilesAndWholeContinuousLines) {
  struct Case {
    std::uint64_t maxSize;
    std::uint64_t old;
    int lines;
  };
  for (Case c : {Case{300, 2, 200}, Case{1000, 2, 400}, Case{4096, 2, 600}, Case{500, 1, 100}}) {
    SCOPED_TRACE("size " + std::to_string(c.maxSize) + ", " + std::to_string(c.old) + " old files");
    Dir dir;
    const std::string path = dir.file("x.log");
    std::size_t longest = 0;
    const auto files = rotateThrough(path, c.maxSize, c.old, c.lines, longest);
    EXPECT_FALSE(fs::exists(path + "." + std::to_string(c.old + 1)));
    int expected = -1;
    for (const auto& f : files) {
      ASSERT_TRUE(fs::exists(f)) << f;
      const std::string text = readAll(f);
      EXPECT_LE(text.size(), c.maxSize + longest) << f;
      ASSERT_FALSE(text.empty()) << f;
      EXPECT_EQ(text.back(), '\n') << f;
      for (const auto& l : linesOf(text)) {
        ASSERT_TRUE(std::regex_match(l, kLine)) << f << ": " << l;
        const int n = std::stoi(messageOf(l).substr(5));
        if (expected != -1) {
          EXPECT_EQ(n, expected) << f;
        }
        expected = n + 1;
      }
    }
    EXPECT_EQ(expected, c.lines + 1);  // the newest line is in PATH
  }
}

TEST(LogFile, ALineLongerThanTheSizeGoesAloneIntoAFile) {
  Dir dir;
  const std::string path = dir.file("x.log");
  {
    Writer w(settingsFor(path, 200, 3));
    w.line("short one");
    w.line("long " + std::string(400, 'y'));
    w.line("short two");
    w.flush();
  }
  ASSERT_EQ(linesOf(readAll(path + ".2")).size(), 1u);
  EXPECT_EQ(messageOf(linesOf(readAll(path + ".2"))[0]), "short one");
  ASSERT_EQ(linesOf(readAll(path + ".1")).size(), 1u);
  EXPECT_EQ(messageOf(linesOf(readAll(path + ".1"))[0]).substr(0, 5), "long ");
  EXPECT_EQ(messageOf(linesOf(readAll(path))[0]), "short two");
  EXPECT_FALSE(fs::exists(path + ".3"));
}

TEST(LogFile, NoOldFilesMeansTheFileStartsAfresh) {
  Dir dir;
  const std::string path = dir.file("x.log");
  {
    Writer w(settingsFor(path, 100, 0));
    for (int i = 1; i <= 10; ++i) w.line("line " + std::to_string(i) + " padding padding");
    w.flush();
  }
  EXPECT_FALSE(fs::exists(path + ".1"));
  const auto lines = linesOf(readAll(path));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(messageOf(lines.back()), "line 10 padding padding");
}

TEST(LogFile, OldFilesBeyondAFormerLargerCountAreDeleted) {
  Dir dir;
  const std::string path = dir.file("x.log");
  for (int k = 1; k <= 5; ++k) std::ofstream(path + "." + std::to_string(k)) << "old " << k << "\n";
  {
    Writer w(settingsFor(path, 100, 2));
    for (int i = 1; i <= 4; ++i) w.line("line " + std::to_string(i) + " padding padding padding");
    w.flush();
  }
  EXPECT_TRUE(fs::exists(path + ".2"));
  for (int k = 3; k <= 5; ++k) EXPECT_FALSE(fs::exists(path + "." + std::to_string(k))) << k;
}

TEST(LogFile, AFileMovedAwayIsWrittenAnewAtItsPath) {
  Dir dir;
  const std::string path = dir.file("x.log");
  Writer w(settingsFor(path));
  w.line("before the move");
  w.flush();
  fs::rename(path, path + ".moved");  // as logrotate does by default
  w.clock.advance(std::chrono::seconds(1));
  w.line("after the move");
  w.flush();
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(messageOf(linesOf(readAll(path + ".moved")).at(0)), "before the move");
  const auto fresh = linesOf(readAll(path));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(messageOf(fresh[0]), "after the move");

  // A file put in its place by another hand counts as moved too.
  fs::rename(path, path + ".moved2");
  std::ofstream(path) << "someone else's\n";
  w.clock.advance(std::chrono::seconds(1));
  w.line("after the swap");
  w.flush();
  EXPECT_EQ(messageOf(linesOf(readAll(path)).at(1)), "after the swap");
}

// Holds the writer before each batch until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int arrived = 0;
  void pass() {
    std::unique_lock<std::mutex> lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mu);
    open = false;
  }
  void waitArrived(int n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return arrived >= n; });
  }
};

// A writer with a small queue, held with its first line while a flood
// comes in behind it.
struct HeldWriter {
  Dir dir;
  const std::string path = dir.file("x.log");
  Gate gate;
  Writer w;
  HeldWriter(std::size_t queueBytes, int flood) : w(queued(path, queueBytes), [this] { gate.pass(); }) {
    w.line("first");
    gate.waitArrived(1);  // the writer holds "first" and waits
    for (int i = 1; i <= flood; ++i) w.line("flood " + std::to_string(i));
  }
  static LogFileSettings queued(const std::string& path, std::size_t bytes) {
    auto settings = settingsFor(path);
    settings.queueBytes = bytes;
    return settings;
  }
};

TEST(LogFile, AWriterHeldUpDropsLinesFromTheFileOnlyAndCountsThem) {
  HeldWriter held(1000, 100);
  auto& [dir, path, gate, w] = held;
  EXPECT_EQ(w.file->droppedLines(), 0u);  // counted when the writer gets to it
  gate.release();
  gate.waitArrived(2);  // the writer has taken what the queue held
  w.line("after");
  w.flush();
  const auto lines = linesOf(readAll(path));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(messageOf(lines[0]), "first");
  // The queue held what fitted, in order; the rest is counted where it is missing.
  int n = 0;
  std::size_t i = 1;
  for (; i < lines.size() && messageOf(lines[i]).rfind("flood ", 0) == 0; ++i)
    EXPECT_EQ(messageOf(lines[i]), "flood " + std::to_string(++n));
  ASSERT_GT(n, 0);
  ASSERT_LT(n, 100);
  const std::uint64_t dropped = 100 - static_cast<std::uint64_t>(n);
  EXPECT_EQ(w.file->droppedLines(), dropped);
  ASSERT_LT(i + 1, lines.size());
  EXPECT_EQ(messageOf(lines[i]), std::to_string(dropped) + " lines were not written (the writer fell behind)");
  EXPECT_EQ(messageOf(lines[i + 1]), "after");
  const auto told = w.notices.lines();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "Log file " + path + ": the writer fell behind; lines are being dropped");
}

TEST(LogFile, DropsAfterTheWriterCaughtUpAndAQuietSpellAreANewEpisode) {
  HeldWriter held(1000, 100);
  auto& [dir, path, gate, w] = held;
  const auto flood = [&](int arrivals) {
    gate.release();
    gate.waitArrived(arrivals);  // the writer took what the queue held
    w.line("caught up");
    w.flush();  // and wrote it: it has caught up
  };
  flood(2);
  // Dropped again soon after: the same episode.
  gate.close();
  w.line("held again");
  gate.waitArrived(4);
  for (int i = 1; i <= 100; ++i) w.line("second flood " + std::to_string(i));
  flood(5);
  EXPECT_EQ(w.notices.lines().size(), 1u);
  // Dropped again after a quiet spell: told again.
  w.clock.advance(std::chrono::seconds(11));
  gate.close();
  w.line("held once more");
  gate.waitArrived(7);
  for (int i = 1; i <= 100; ++i) w.line("third flood " + std::to_string(i));
  flood(8);
  EXPECT_EQ(w.notices.lines().size(), 2u);
}

TEST(LogFile, AtStopTheCountOfDroppedLinesIsWrittenAlone) {
  HeldWriter held(100, 20);
  auto& [dir, path, gate, w] = held;
  gate.release();
  w.file->stop();
  const auto lines = linesOf(readAll(path));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(messageOf(lines.back()), std::to_string(w.file->droppedLines()) +
                                         " lines were not written (the writer fell behind)");
}

TEST(LogFile, AFailedRotationKeepsTheLinesSaysSoOnceAndIsTriedAgain) {
  Dir dir;
  const std::string path = dir.file("x.log");
  // PATH.1 cannot be deleted to make room: a directory with a file in it.
  fs::create_directories(path + ".1");
  std::ofstream(path + ".1/in the way") << "x";
  Writer w(settingsFor(path, 100, 1));
  for (int i = 1; i <= 6; ++i) {
    w.line("line " + std::to_string(i) + " padding padding padding");
    w.flush();  // each in a batch of its own: each past the size tries again
  }
  auto lines = linesOf(readAll(path));
  int failures = 0, numbered = 0;
  for (const auto& l : lines) {
    EXPECT_TRUE(std::regex_match(l, kLine)) << l;
    if (messageOf(l).rfind("Log file rotation failed: ", 0) == 0) ++failures;
    if (messageOf(l).rfind("line ", 0) == 0) ++numbered;
  }
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(numbered, 6);
  ASSERT_EQ(w.notices.lines().size(), 1u);
  EXPECT_NE(w.notices.lines()[0].find(path + ".1"), std::string::npos) << w.notices.lines()[0];

  fs::remove_all(path + ".1");
  w.line("line 7 padding padding padding");
  w.flush();
  EXPECT_TRUE(fs::is_regular_file(path + ".1"));
  EXPECT_EQ(linesOf(readAll(path + ".1")).size(), lines.size());
  ASSERT_EQ(linesOf(readAll(path)).size(), 1u);
  EXPECT_EQ(messageOf(linesOf(readAll(path))[0]), "line 7 padding padding padding");
}

TEST(LogFile, APathThatCannotBeOpenedIsNamedInTheFailure) {
  Dir dir;
  const std::string path = dir.file("missing-dir/x.log");
  testing_support::RecordingSink notices;
  testing_support::ManualClock clock;
  LogFile file(settingsFor(path), notices, clock);
  const Status opened = file.open();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.message().rfind(path + ": ", 0), 0u) << opened.message();
}

}  // namespace
}  // namespace garrowin
