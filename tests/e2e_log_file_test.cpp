// The real binary with --log-file: a dated line for everything in the log,
// appended across runs, mode 0600, the start line; options that cannot be
// served; and a full disk (a small tmpfs in a mount namespace of the test's
// own), which costs the file lines and never the log.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/child_support.h"
#include "support/manager_process.h"
#include "support/prometheus_parse.h"
#include "support/small_disk.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

const std::regex kLine(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d \S.*$)");

std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(readFile(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string messageOf(const std::string& line) { return line.substr(line.find(' ') + 1); }

std::size_t countOf(const std::vector<std::string>& lines, const std::string& message) {
  std::size_t n = 0;
  for (const auto& l : lines) n += messageOf(l) == message;
  return n;
}

bool fileHas(const std::string& path, const std::string& part) {
  return readFile(path).find(part) != std::string::npos;
}

ParsedMetrics scrape() { return parseMetrics(request(9090, "GET", "/metrics").body); }

// One run: start the server, see its line, stop it, end the manager.
void runOnce(const TempDir& dir, const std::string& log) {
  ManagerProcess manager(dir.path(), dir.file("no-bin"));
  manager.arguments({"--no-browser", "--log-file", log});
  ASSERT_TRUE(manager.start());
  ASSERT_TRUE(manager.waitForPort()) << manager.err();
  ASSERT_EQ(request(9090, "POST", "/api/start").status, 200);
  ASSERT_TRUE(waitFor([&] { return fileHas(log, " hello from the server\n"); })) << readFile(log);
  const ParsedMetrics m = scrape();
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_EQ(m.at("garrowin_log_file_dropped_lines_total"), 0);
  manager.signal(SIGTERM);
  EXPECT_EQ(manager.wait(), 0);
}

TEST(LogFileEndToEnd, DatedLinesAppendedAcrossTwoRunsInAFileOfMode0600) {
  TempDir dir;
  ASSERT_EQ(::symlink(scriptedChild().c_str(), dir.file("garrowin").c_str()), 0);
  writeFile(dir.file("config.yaml"), script({"out hello from the server", "wait"}));
  const std::string log = dir.file("manager.log");

  runOnce(dir, log);
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string first = readFile(log);
  auto lines = fileLines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(messageOf(lines[0]), "Garrowin Manager " GARROWIN_VERSION " started; options: --no-browser --log-file " +
                                     log + "; log file rotated past 10485760 bytes, 3 old files kept");
  // What the page shows, in the file too, and the stop's lines written before the end.
  for (const char* m : {"Starting Garrowin server...", "hello from the server", "Server stopped gracefully"})
    EXPECT_EQ(countOf(lines, m), 1u) << m << "\n" << first;

  runOnce(dir, log);
  const std::string both = readFile(log);
  EXPECT_EQ(both.rfind(first, 0), 0u) << "the second run appends";
  lines = fileLines(log);
  EXPECT_EQ(countOf(lines, "hello from the server"), 2u);
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, kLine)) << l;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(LogFileEndToEnd, OptionsThatCannotBeServedStartNothing) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("a-folder"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the first line of standard error
  };
  const Case cases[] = {
      {{"--log-file", dir.file("no-such-folder/x.log")},
       1,
       "garrowin-gui: cannot open the log file " + dir.file("no-such-folder/x.log") + ": No such file or directory"},
      {{"--log-file", dir.file("a-folder")},
       1,
       "garrowin-gui: cannot open the log file " + dir.file("a-folder") + ": Is a directory"},
      {{"--log-file", dir.file("x.log"), "--log-max-size", "10M"}, 2, ""},
      {{"--log-file", dir.file("x.log"), "--log-max-old-files", "-1"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ManagerProcess manager(dir.path(), dir.file("no-bin"));
    manager.arguments(c.args);
    ASSERT_TRUE(manager.start());
    EXPECT_EQ(manager.wait(), c.status);
    EXPECT_EQ(manager.out(), "") << "no banner: nothing was served";
    const std::string err = manager.err();
    const std::string firstLine = err.substr(0, err.find('\n'));
    if (!c.err.empty()) {
      EXPECT_EQ(firstLine, c.err);
    } else {
      EXPECT_NE(firstLine.find(c.args[2]), std::string::npos) << firstLine;
    }
    EXPECT_FALSE(canConnect("127.0.0.1", 9090));
  }
  EXPECT_FALSE(fileExists(dir.file("x.log"))) << "a bad value opens no file";
}

TEST(LogFileEndToEnd, AFullDiskCostsTheFileLinesNotTheLogAndWritingResumesWithTheCount) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("disk"));
  SmallDisk disk(dir.file("disk"));
  if (!disk.ready()) GTEST_SKIP() << disk.why();
  ASSERT_EQ(::symlink(scriptedChild().c_str(), dir.file("garrowin").c_str()), 0);
  // 900 numbered lines, far more than the page the file has left.
  writeFile(dir.file("config.yaml"), script({"count 900", "out flood done", "wait"}));
  const std::string log = dir.file("disk/manager.log");
  ManagerProcess manager(dir.path(), dir.file("no-bin"));
  manager.arguments({"--no-browser", "--log-file", log});
  ASSERT_TRUE(manager.start());
  ASSERT_TRUE(manager.waitForPort()) << manager.err();
  ASSERT_TRUE(waitFor([&] { return fileExists(log) && !readFile(log).empty(); }));
  disk.fill(dir.file("disk/filler"));

  ASSERT_EQ(request(9090, "POST", "/api/start").status, 200);
  const std::string told = "Log file " + log + ": No space left on device; lines are being dropped";
  ASSERT_TRUE(waitFor([&] { return request(9090, "GET", "/api/logs").body.find(told) != std::string::npos; }));
  ASSERT_TRUE(waitFor([&] { return request(9090, "GET", "/api/logs").body.find("flood done") != std::string::npos; }));
  // The whole flood is in the log, in order, and the manager serves on.
  const std::string logs = request(9090, "GET", "/api/logs").body;
  std::size_t at = 0;
  for (int i = 1; i <= 900; ++i) {
    at = logs.find("] line " + std::to_string(i) + "\"", at);
    ASSERT_NE(at, std::string::npos) << "line " << i;
  }
  std::size_t tellings = 0;
  for (std::size_t p = logs.find(told); p != std::string::npos; p = logs.find(told, p + 1)) ++tellings;
  EXPECT_EQ(tellings, 1u);
  // The writer has dealt with every line once those in the file (less its
  // start line and any count) and those dropped make up the log.
  ParsedMetrics m;
  const auto logLinesInFile = [&] {
    std::size_t n = 0;
    // Neither a count nor an action line (the file's own record of who did what) is a log line.
    for (const auto& l : fileLines(log))
      n += messageOf(l).find(" lines were not written (") == std::string::npos && !messageOf(l).starts_with("Action by ");
    return static_cast<double>(n - 1);
  };
  ASSERT_TRUE(waitFor([&] {
    m = scrape();
    return m.ok && logLinesInFile() + m.at("garrowin_log_file_dropped_lines_total") == m.at("garrowin_log_lines_total");
  })) << m.error << readFile(log);
  EXPECT_GT(logLinesInFile(), 2) << "the whole lines that fitted stay";
  EXPECT_GT(m.at("garrowin_log_file_dropped_lines_total"), 0);
  // Every line that made it is whole and dated, however the disk ran full.
  for (const auto& l : fileLines(log)) EXPECT_TRUE(std::regex_match(l, kLine)) << l;

  std::filesystem::remove(dir.file("disk/filler"));
  ASSERT_EQ(request(9090, "POST", "/api/stop").status, 200);
  ASSERT_TRUE(waitFor([&] { return fileHas(log, " Server stopped gracefully\n"); })) << readFile(log);
  const auto lines = fileLines(log);
  std::size_t count = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (messageOf(lines[i]).find(" lines were not written (") != std::string::npos) count = i;
  ASSERT_LT(count, lines.size()) << readFile(log);
  m = scrape();
  EXPECT_EQ(messageOf(lines[count]),
            std::to_string(static_cast<long>(m.at("garrowin_log_file_dropped_lines_total"))) +
                " lines were not written (No space left on device)");
  // The count comes first, then what came after the disk had room again.
  EXPECT_EQ(messageOf(lines.at(count + 1)), "Stopping server...");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, kLine)) << l;
  manager.signal(SIGTERM);
  EXPECT_EQ(manager.wait(), 0);
}

}  // namespace
