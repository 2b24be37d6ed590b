// The log file on Windows itself (or Wine): a path and lines beyond ASCII
// through the wide calls, and a rotation while another program holds the
// file open without letting it be renamed.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "manager/log_file.h"
#include "platform/clock.h"
#include "platform/windows/text.h"
#include "support/recording_sink.h"

namespace garrowin {
namespace {

namespace fs = std::filesystem;

// Writes lines through a LogFile into a fresh temporary folder and reads the files back byte for
// byte. started opens the log file and starts its thread; after that a test hands over lines with
// takeLine and must call flush before it reads the path. Folder is declared first in each test, so
// it is destroyed last, when the log file inside it has been closed. The sink for notices likewise
// has to outlive the LogFile that was given it.
struct Folder {
  fs::path path;
  Folder() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("garrowin-logfile-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // A UTF-8 path inside it.
  std::string file(const std::string& utf8Name) const {
    // A path built from char8_t is read as UTF-8, while one built from plain char would go through
    // the system's code page on Windows.
    return platform::windows::narrow((path / fs::path(std::u8string(utf8Name.begin(), utf8Name.end()))).wstring());
  }
};

std::string readUtf8Path(const std::string& utf8) {
  // Binary mode keeps line ends as they are on disk, which the checks for "\n" rely on.
  std::ifstream in(fs::path(platform::windows::widen(utf8)), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::unique_ptr<LogFile> started(LogFileSettings settings, LogSink& notices) {
  auto file = std::make_unique<LogFile>(std::move(settings), notices, platform::systemClock());
  EXPECT_TRUE(file->open().ok());
  EXPECT_TRUE(file->start(platform::startThread).ok());
  return file;
}

TEST(LogFileWindows, AWidePathHoldsTheLinesAsUtf8) {
  Folder folder;
  const std::string path = folder.file("журнал ü.log");
  testing_support::RecordingSink notices;
  {
    // The inner block destroys the LogFile before the file is read back.
    auto file = started({path, 0, 3}, notices);
    file->takeLine(platform::nowMilliseconds(), "Grüße — 服务器 started");
    ASSERT_TRUE(file->flush(std::chrono::seconds(30)));
  }
  const std::string text = readUtf8Path(path);
  EXPECT_NE(text.find(" Grüße — 服务器 started\n"), std::string::npos) << text;
}

TEST(LogFileWindows, ARotationRefusedWhileAnotherProgramHoldsTheFileIsTriedAgainLater) {
  Folder folder;
  const std::string path = folder.file("held.log");
  testing_support::RecordingSink notices;
  auto owned = started({path, 100, 2}, notices);
  LogFile& file = *owned;
  file.takeLine(platform::nowMilliseconds(), "line 1 before the other program");
  ASSERT_TRUE(file.flush(std::chrono::seconds(30)));
  // A reader that does not share deletion: the file cannot be renamed while it is open.
  HANDLE holder = ::CreateFileW(platform::windows::widen(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  // Each line is flushed by itself, so the refused rotation is met with further lines still to
  // come.
  for (int i = 2; i <= 5; ++i) {
    file.takeLine(platform::nowMilliseconds(), "line " + std::to_string(i) + " padding padding padding");
    ASSERT_TRUE(file.flush(std::chrono::seconds(30)));
  }
  ::CloseHandle(holder);
  std::string text = readUtf8Path(path);
  EXPECT_FALSE(fs::exists(fs::path(platform::windows::widen(path + ".1"))));
  // All five lines stay in the held file: a refused rotation loses none of them.
  EXPECT_EQ(countOf(text, " line "), 5u) << text;
  // The refusal is noted once in the file and once in the sink, not again for each later line.
  EXPECT_EQ(countOf(text, "Log file rotation failed: rename "), 1u) << text;
  ASSERT_EQ(notices.lines().size(), 1u);

  file.takeLine(platform::nowMilliseconds(), "line 6 after it let go");
  ASSERT_TRUE(file.flush(std::chrono::seconds(30)));
  // The first line after the release brings the rotation about, and the .1 file is exactly the
  // text read before it.
  EXPECT_EQ(readUtf8Path(path + ".1"), text);
  text = readUtf8Path(path);
  EXPECT_EQ(countOf(text, "\n"), 1u) << text;
  EXPECT_NE(text.find(" line 6 after it let go\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace garrowin
