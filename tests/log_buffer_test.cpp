/*
 * Checks the log's ring of 1000 lines, first alone and then behind the GUI with several threads.
 * Most tests append numbered lines, so the text of a line tells which append it came from and
 * shows a loss or a wrong order. Sequence numbers count from 1 and go on when old lines are
 * overwritten, which lets a reader ask for what came after a given line. Batches are checked
 * against a second ring filled line by line.
 */
#include "manager/log_buffer.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "manager/gui.h"

namespace garrowin {
namespace {

// The lines are copied inside the callback, so the checks work on a copy that later appends do not
// change.
std::vector<std::string> snapshotOf(const GUI& gui) {
  std::vector<std::string> lines;
  gui.readLogs([&](const LogBuffer& log) { lines = log.snapshot(); });
  return lines;
}

// Cuts off "[hh:mm:ss] ", which is 11 characters. An empty message gives an empty string; a line
// shorter than the prefix would make substr throw.
std::string messageOf(const std::string& line) { return line.substr(11); }

TEST(LogBuffer, KeepsTheNewestThousandInOrder) {
  struct Case { int appends; int firstKept; };
  // Past 1000 appends the first line kept is appends - 999: 2 for 1001 and 4001 for 5000.
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{1000, 1}, Case{1001, 2}, Case{5000, 4001}}) {
    LogBuffer log;
    for (int i = 1; i <= c.appends; ++i) log.append(1'700'000'000 + i / 7, "line " + std::to_string(i));
    auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(std::min(c.appends, 1000))) << c.appends;
    for (std::size_t i = 0; i < lines.size(); ++i)
      ASSERT_EQ(messageOf(lines[i]), "line " + std::to_string(c.firstKept + static_cast<int>(i)));
  }
}

// A batch ends the ring exactly as one append per line would, however it
// meets the ring's edge: lines, order, sequence numbers and reuse of slots.
TEST(LogBuffer, ABatchLeavesTheRingAsLineByLineAppendsDo) {
  struct Case { int before; int batch; };
  // Batches just below, at and above the capacity, and several times its size, meet a ring that is
  // empty, partly filled, exactly full or already wrapped. With 400 + 700 the batch itself crosses
  // the edge.
  for (Case c : {Case{0, 999}, Case{0, 1000}, Case{0, 1001}, Case{0, 2600}, Case{400, 700}, Case{400, 1200},
                 Case{400, 1700}, Case{999, 1001}, Case{1000, 1}, Case{1000, 2621}, Case{1337, 4000}}) {
    LogBuffer byLine, batched;
    for (int i = 1; i <= c.before; ++i) {
      byLine.append(1'700'000'000, "old " + std::to_string(i));
      batched.append(1'700'000'000, "old " + std::to_string(i));
    }
    std::vector<std::string> texts;
    for (int i = 1; i <= c.batch; ++i) texts.push_back("new " + std::to_string(i));
    // Made only once texts is complete: a vector that grows may move its strings and leave the
    // views dangling.
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    for (auto v : views) byLine.append(1'700'000'001, v);
    batched.appendAll(1'700'000'001, views.data(), views.size());
    // A further line goes where the ring's oldest was.
    byLine.append(1'700'000'002, "after");
    batched.append(1'700'000'002, "after");
    ASSERT_EQ(batched.snapshot(), byLine.snapshot()) << c.before << " + " << c.batch;
    ASSERT_EQ(batched.version(), byLine.version());
    ASSERT_EQ(batched.firstSeq(), byLine.firstSeq());
  }
}

TEST(LogBuffer, SequenceNumbersCountEveryAppendEver) {
  LogBuffer log;
  EXPECT_EQ(log.firstSeq(), 1u);
  for (int i = 1; i <= 1500; ++i) log.append(1'700'000'000, "line " + std::to_string(i));
  EXPECT_EQ(log.firstSeq(), 501u);
  EXPECT_EQ(log.version(), 1500u);
  struct Case { std::uint64_t after; std::size_t limit; std::uint64_t firstSeen; std::size_t count; };
  // The start is exclusive and the limit counts from the oldest match. After 700 come 701 to 1500,
  // 800 lines, or 701 to 703 with a limit of 3. After 0 the walk begins at 501, the oldest line
  // left; from the newest number on there is nothing.
  for (Case c : {Case{0, 5000, 501, 1000}, Case{700, 5000, 701, 800}, Case{700, 3, 701, 3},
                 Case{1499, 10, 1500, 1}, Case{1500, 10, 0, 0}, Case{99999, 10, 0, 0}}) {
    std::vector<std::uint64_t> seen;
    const std::size_t n = log.forEachAfter(c.after, c.limit, [&](std::uint64_t seq, const std::string& line) {
      EXPECT_EQ(messageOf(line), "line " + std::to_string(seq));
      seen.push_back(seq);
    });
    ASSERT_EQ(n, c.count) << c.after;
    ASSERT_EQ(seen.size(), c.count);
    if (c.count) {
      EXPECT_EQ(seen.front(), c.firstSeen) << c.after;
      EXPECT_EQ(seen.back(), c.firstSeen + c.count - 1);
    }
  }
}

TEST(LogBuffer, LineFormatAndMessageStoredUnchanged) {
  LogBuffer log;
  // Outer blanks, markup, a byte that is not valid UTF-8, a tab and a line break: the ring must
  // neither trim, escape nor replace them.
  const std::string odd = "  <b>\"q\"</b> caf\xc3\xa9 \xff\t\n ";
  log.append(1'700'000'000, odd);
  log.append(1'700'000'000, "");
  auto lines = log.snapshot();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0].substr(0, 11), std::regex(R"(\[\d\d:\d\d:\d\d\] )"))) << lines[0];
  EXPECT_EQ(messageOf(lines[0]), odd);
  EXPECT_EQ(lines[1], lines[0].substr(0, 11));  // same second, same time text
}

TEST(LogBuffer, UsesLocalTimeOfDay) {
#ifdef _WIN32
  _putenv_s("TZ", "UTC");
#else
  setenv("TZ", "UTC", 1);  // read once by the C library, before the first use in this process
#endif
  tzset();
  LogBuffer log;
  log.append(3600 * 13 + 60 * 4 + 5, "x");  // 13:04:05 UTC
  EXPECT_EQ(log.snapshot()[0], "[13:04:05] x");
}

// Four writers append 2400 lines in all, so the ring wraps while the reader copies it, and it must
// end exactly full.
TEST(GuiLog, ConcurrentAppendsAndSnapshotsStayConsistent) {
  auto gui = NewGUI(GUIOptions{});
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 600; ++i) {
        // Appended in steps: GCC 12 at -O3 misreads `"t" + std::string&&` (-Wrestrict).
        std::string line = "t";
        line += std::to_string(t);
        line += ' ';
        line += std::to_string(i);
        gui->appendLog(line);
      }
    });
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      auto lines = snapshotOf(*gui);
      ASSERT_LE(lines.size(), 1000u);
    }
  });
  for (auto& w : writers) w.join();
  reader.join();
  auto lines = snapshotOf(*gui);
  ASSERT_EQ(lines.size(), 1000u);
  // Each writer's lines stay in its own order.
  std::map<std::string, int> last;
  for (auto& l : lines) {
    auto msg = messageOf(l);
    auto space = msg.find(' ');
    int n = std::stoi(msg.substr(space + 1));
    // For "t2 599" the key is "t2" and the number 599. A writer's first line is only recorded;
    // each later one must have a higher number.
    auto [it, fresh] = last.emplace(msg.substr(0, space), n);
    if (!fresh) {
      EXPECT_GT(n, it->second);
      it->second = n;
    }
  }
}

}  // namespace
}  // namespace garrowin
