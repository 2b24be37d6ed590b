// The Windows platform layer against the real system (or Wine): files,
// command lines, program lookup, child processes and the own process's figures.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/own_process.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "platform/windows/command_line.h"
#include "platform/windows/text.h"
#include "windows/windows_test_support.h"

namespace garrowin::platform {
namespace {

using windows::narrow;
using windows::widen;
using windows_testing::childPath;
using windows_testing::ownDir;
using windows_testing::processAlive;
using windows_testing::readText;
using windows_testing::waitFor;

// Exercises the platform layer with real files and with a helper program whose arguments tell it
// what to do, such as out:, exit:, grandchild: or wait. File tests work in a TempDir of their own
// and check both the result and what is left on disk. Process tests spawn the helper, read its
// pipes, and reap it; where it would not end by itself, they kill or interrupt its group first.
// Facts about a grandchild travel through a pid file, which the test polls for. Where Wine behaves
// differently, underWine relaxes or skips a check.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and that of Windows does not, so finding it is enough; it
  // is not called.
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}


// A fresh directory beside the test program, removed at the end.
class TempDir {
 public:
  // Named with a non-ASCII letter unless `ascii`.
  explicit TempDir(bool ascii = false) {
    // The process id separates test programs that run at once, and the counter separates
    // directories within one: process 1234 makes "tmp-1234-0 ä", then "tmp-1234-1 ä".
    static int counter = 0;
    path_ = joinPath(ownDir(), "tmp-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                   std::to_string(counter++) + (ascii ? " a" : " \xc3\xa4"));
    ::CreateDirectoryW(widen(path_).c_str(), nullptr);
  }
  ~TempDir() {
    // pFrom is a list of paths that ends with an empty one, so it needs two terminators: the one
    // added here and the one c_str supplies.
    std::wstring from = widen(path_) + L'\0';
    SHFILEOPSTRUCTW op{};
    op.wFunc = FO_DELETE;
    op.pFrom = from.c_str();
    // No prompt or error window may appear, since it would hold up an unattended run.
    op.fFlags = FOF_NO_UI;
    ::SHFileOperationW(&op);
  }
  std::string file(const std::string& name) const { return joinPath(path_, name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeText(const std::string& path, const std::string& text) {
  // Binary mode writes "\n" and "\r\n" exactly as the test gives them.
  std::ofstream f(std::filesystem::path(widen(path)), std::ios::binary);
  f << text;
}

// Everything a stream gives until End, with the time limit of the readers.
std::string readAll(OutputStream& s) {
  std::string all;
  char buf[4096];
  // A timeout only means that nothing came within 250 ms, so the loop goes on. It returns at the
  // end of the stream or on an error, so the caller has to see to it that the child ends.
  for (;;) {
    IoResult r = s.read(buf, sizeof buf, 250);
    if (r.outcome == IoOutcome::Data) all.append(buf, r.bytes);
    else if (r.outcome != IoOutcome::TimedOut) return all;
  }
}

TEST(WindowsOwnProcess, FiguresFollowHandlesMemoryAndTime) {
  const OwnProcessFigures before = ownProcessFigures();
  // These figures are optional values that are dereferenced below, so the test stops here when one
  // is absent.
  ASSERT_TRUE(before.cpuSeconds && before.residentBytes && before.startTime);
  // Wine keeps no handle count (it answers 0): the figure is left out there.
  ASSERT_TRUE(before.openDescriptors || underWine());
  const double now = static_cast<double>(std::time(nullptr));
  // One second ahead allows for rounding between the two clocks; the lower bound presumes that the
  // test program started within the last ten minutes.
  EXPECT_LE(*before.startTime, now + 1);
  EXPECT_GT(*before.startTime, now - 600);
  std::vector<HANDLE> events;
  for (int i = 0; i < 20; ++i) events.push_back(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  constexpr std::size_t kBlock = 64u << 20;
  std::unique_ptr<char[]> block(new char[kBlock]);
  // Pages count towards the working set only once they are touched, so the whole block is written.
  // Of its 64 MiB, 60 must show up below, which leaves room for other pages being trimmed
  // meanwhile.
  std::memset(block.get(), 1, kBlock);
  const OwnProcessFigures after = ownProcessFigures();
  if (before.openDescriptors) {
    EXPECT_GE(after.openDescriptors.value_or(0), *before.openDescriptors + 20);
  }
  EXPECT_GE(*after.residentBytes, *before.residentBytes + (60u << 20));
  EXPECT_GE(*after.cpuSeconds, *before.cpuSeconds);
  EXPECT_EQ(*after.startTime, *before.startTime);
  for (HANDLE h : events) ::CloseHandle(h);
  // A volatile copy taken after the second measurement keeps the block in use, so the compiler has
  // no ground to drop the allocation or its fill.
  volatile char keep = block[kBlock - 1];
  (void)keep;
}

TEST(WindowsText, SystemMessagesAreEnglishWithoutLineBreak) {
  // The system's own texts end in a line break, which would split a log line or an error message.
  for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_BAD_NETPATH}) {
    const std::string m = windows::systemMessage(code);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.find_first_of("\r\n"), std::string::npos) << m;
  }
  // Wine has texts of its own ("File not found."); Windows' are these.
  if (!underWine()) {
    EXPECT_EQ(windows::systemMessage(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified.");
    EXPECT_EQ(windows::systemMessage(ERROR_ACCESS_DENIED), "Access is denied.");
  }
  EXPECT_EQ(windows::describe("open", "C:\\x\\config.yaml", ERROR_ACCESS_DENIED),
            "open C:\\x\\config.yaml: " + windows::systemMessage(ERROR_ACCESS_DENIED));
  // Covers a letter of two UTF-8 bytes and the euro sign of three.
  EXPECT_EQ(narrow(widen("Dienst \xc3\xa4\xe2\x82\xac")), "Dienst \xc3\xa4\xe2\x82\xac");
}

TEST(WindowsFiles, MissingFileAndMissingDirectoryReadAsMissing) {
  TempDir dir;
  // Windows may report a missing file and a missing directory with different codes; both have to
  // come out as notFound and as Missing.
  for (const std::string& path : {dir.file("none.yaml"), dir.file("no-dir\\none.yaml")}) {
    const Result<std::string> r = readWholeFile(path);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.status().notFound()) << path;
    const std::string& error = r.status().message();
    EXPECT_TRUE(error == "open " + path + ": " + windows::systemMessage(ERROR_FILE_NOT_FOUND) ||
                error == "open " + path + ": " + windows::systemMessage(ERROR_PATH_NOT_FOUND))
        << error;
    EXPECT_EQ(queryFile(path), FileState::Missing);
  }
}

TEST(WindowsFiles, SaveReplacesAtomicallyAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.file("config \xc3\xa4.yaml");
  // The first save creates the file and the second replaces an existing one, which are separate
  // cases for the code under test.
  EXPECT_TRUE(replaceFileContent(path, "first\n").ok());
  // A new file is not read-only.
  EXPECT_FALSE(::GetFileAttributesW(widen(path).c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(replaceFileContent(path, "second\n").ok());
  const Result<std::string> r = readWholeFile(path);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r.value(), "second\n");

  WIN32_FIND_DATAW found;
  HANDLE h = ::FindFirstFileW(widen(dir.file("*")).c_str(), &found);
  int files = 0;
  if (h != INVALID_HANDLE_VALUE) {
    do {
      // The pattern * also yields the entries "." and "..", which the directory attribute filters
      // out.
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ++files;
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
  }
  EXPECT_EQ(files, 1);
}

TEST(WindowsFiles, ReadOnlyFileIsRefusedBeforeAnythingChanges) {
  TempDir dir;
  const std::string path = dir.file("config.yaml");
  writeText(path, "kept\n");
  ASSERT_TRUE(::SetFileAttributesW(widen(path).c_str(), FILE_ATTRIBUTE_READONLY));
  // The refusal reads like a failed open, with the path and the system's text for access denied.
  EXPECT_EQ(replaceFileContent(path, "new\n").message(), "open " + path + ": " + windows::systemMessage(ERROR_ACCESS_DENIED));
  EXPECT_EQ(readText(path), "kept\n");
  ::SetFileAttributesW(widen(path).c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Another program holds the file open, as a server reads its configuration.
// Without FILE_SHARE_DELETE the file cannot be replaced, but when writes are
// shared it is written in place, whole; when they are not, the save is
// refused with its cause and the file is left as it was.
TEST(WindowsFiles, SaveWhileAnotherProgramHoldsTheFileOpen) {
  const struct {
    const char* name;
    DWORD share;
    bool saved;
  } cases[] = {
      {"reads and shares writes", FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {"reads and shares nothing more", FILE_SHARE_READ, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both new texts are shorter than the 41 bytes already in the file (34 and 6), so a write in
    // place that did not cut the file would leave old text at its end.
    for (const std::string& now : {std::string("a longer text than the one before\n"), std::string("short\n")}) {
      TempDir dir;
      const std::string path = dir.file("config.yaml");
      const std::string old = "the text the server read, of some length\n";
      writeText(path, old);
      HANDLE holder = ::CreateFileW(widen(path).c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(holder, INVALID_HANDLE_VALUE);
      // The status is kept and the handle closed before the checks, so the holder cannot disturb
      // the reading back or the removal of the directory.
      const Status saved = replaceFileContent(path, now);
      ::CloseHandle(holder);
      if (c.saved) {
        EXPECT_TRUE(saved.ok()) << saved.message();
        EXPECT_EQ(readText(path), now);
      } else {
        // Only the start of the message is compared; what follows the bracket is left open.
        EXPECT_EQ(saved.message().rfind("open " + path + ": the file is open in another program (", 0), 0u)
            << saved.message();
        EXPECT_EQ(readText(path), old);
      }
      std::size_t files = 0;
      for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(widen(dir.path())))) {
        (void)entry;
        ++files;
      }
      EXPECT_EQ(files, 1u) << "a temporary file was left";
    }
  }
}

TEST(WindowsFiles, OwnPathIsTheRunningProgram) {
  const std::string exe = executablePath();
  EXPECT_EQ(exe.substr(exe.size() - 4), ".exe");
  EXPECT_EQ(queryFile(exe), FileState::Exists);
}

TEST(WindowsCommandLine, QuotingSurvivesCommandLineToArgvW) {
  // Each entry strains one quoting rule. An empty argument needs a pair of quotes to exist at all,
  // and backslashes are special only before a quote: the one that ends "C:\dir with space\" must
  // be doubled, or it would escape the closing quote.
  const std::vector<std::wstring> args = {
      L"plain", L"", L"two words", L"tab\there", L"quote\"inside", L"trailing\\",
      L"C:\\dir with space\\", L"back\\\\\"quote", L"\\\\server\\share", L"\xe4\x20ac",
  };
  const std::wstring line = windows::buildCommandLine(L"C:\\Program Files\\g\\garrowin.exe", args);
  int n = 0;
  wchar_t** parsed = ::CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(parsed, nullptr);
  // The count must be right before the loop indexes parsed[i + 1]: ten arguments and the program
  // make 11.
  ASSERT_EQ(n, static_cast<int>(args.size()) + 1) << narrow(line);
  EXPECT_EQ(std::wstring(parsed[0]), L"C:\\Program Files\\g\\garrowin.exe");
  for (std::size_t i = 0; i < args.size(); ++i)
    EXPECT_EQ(std::wstring(parsed[i + 1]), args[i]) << "argument " << i << " of " << narrow(line);
  ::LocalFree(parsed);
}

TEST(WindowsCommandLine, CmdMetacharactersAreUnsafe) {
  // cmd.exe gives these characters a meaning of its own: it expands %PATH%, and an unquoted &
  // starts a second command.
  for (const wchar_t* bad : {L"a%PATH%", L"a^b", L"a&b", L"a|b", L"a<b", L"a>b", L"a\"b"})
    EXPECT_TRUE(windows::unsafeForCmd(bad)) << narrow(bad);
  // Spaces, brackets and letters beyond ASCII are ordinary in Windows paths and must not be
  // refused.
  EXPECT_FALSE(windows::unsafeForCmd(L"C:\\Dienst \xe4 (x86)\\config.yaml"));
  EXPECT_TRUE(windows::isBatchFile(L"C:\\x\\GARROWIN.CMD"));
  EXPECT_FALSE(windows::isBatchFile(L"C:\\x\\garrowin.exe"));
}

TEST(WindowsCommandLine, PathextPicksTheFirstExistingFileAndNeverTheBareOne) {
  TempDir dir;
  const std::wstring base = widen(dir.file("garrowin"));
  writeText(dir.file("garrowin"), "bare");
  const std::wstring exts = L".COM;.EXE;.BAT;.CMD";
  // A failed lookup becomes an empty string, so a comparison shows it as a plain mismatch.
  const auto resolved = [&](const std::wstring& program, const std::wstring& pathList) {
    const Result<std::wstring> r = windows::resolveProgram(program, exts, pathList);
    return r.ok() ? r.value() : std::wstring();
  };
  // Only the file without an extension exists so far, and it must not be taken.
  EXPECT_TRUE(windows::resolveProgram(base, exts, L"").status().notFound());
  writeText(dir.file("garrowin.cmd"), "@echo off\r\n");
  // The extension comes back as the list spells it, .CMD, although the file was written as .cmd;
  // the file system ignores case.
  EXPECT_EQ(resolved(base, L""), base + L".CMD");
  writeText(dir.file("garrowin.bat"), "@echo off\r\n");
  // .BAT stands before .CMD in the list, so it wins now that both files exist.
  EXPECT_EQ(resolved(base, L""), base + L".BAT");
  // A directory of a matching name is no program.
  ::CreateDirectoryW((base + L".EXE").c_str(), nullptr);
  // .EXE comes earlier in the list than .BAT, but here it names a directory and is passed over.
  EXPECT_EQ(resolved(base, L""), base + L".BAT");
  // Found in absolute PATH entries only.
  EXPECT_EQ(resolved(L"garrowin", L"relative;" + widen(dir.path())), base + L".BAT");
}

struct Ended {
  ExitStatus exit;
  std::string out;
  std::string err;
};

// Reads standard error on a second thread while this one reads standard output. Read one after the
// other, a child that filled the pipe not being read would block, and neither side would get
// further. A failed spawn is reported and gives an empty result.
Ended runToEnd(const std::string& program, const std::vector<std::string>& args) {
  SpawnResult r = spawnProcess(program, args);
  EXPECT_TRUE(r.ok()) << r.status().message();
  if (!r.ok()) return {};
  Ended e;
  std::thread errReader([&] { e.err = readAll(r.value()->standardError()); });
  e.out = readAll(r.value()->standardOutput());
  e.exit = r.value()->reap();
  errReader.join();
  return e;
}

TEST(WindowsProcess, CapturesBothStreamsAndDescribesTheExit) {
  Ended e = runToEnd(childPath(), {"out:hello \xc3\xa4", "err:warning", "exit:3"});
  EXPECT_EQ(e.out, "hello \xc3\xa4\n");
  EXPECT_EQ(e.err, "warning\n");
  EXPECT_FALSE(e.exit.success);
  EXPECT_EQ(e.exit.description, "exit status 3");

  // A small code is described in decimal, as with 3 above, while this large one is described in
  // hexadecimal.
  EXPECT_EQ(runToEnd(childPath(), {"exit:0xC000013A"}).exit.description, "exit status 0xc000013a");
  EXPECT_TRUE(runToEnd(childPath(), {}).exit.success);
}

TEST(WindowsProcess, ArgumentsArriveUnchanged) {
  TempDir dir;
  const std::string report = dir.file("args.txt");
  const std::vector<std::string> args = {"args:" + report, "two words", "quote\"in", "trail\\",
                                         "\xc3\xa4\xe2\x82\xac", ""};
  EXPECT_TRUE(runToEnd(childPath(), args).exit.success);
  std::string expected;
  // The helper reports its whole argument list, the args: entry included, and the empty last
  // argument appears as an empty line.
  for (const std::string& a : args) expected += a + "\n";
  EXPECT_EQ(readText(report), expected);
}

TEST(WindowsProcess, KillEndsTheWholeTreeAndTheReadersEnd) {
  TempDir dir;
  const std::string pidFile = dir.file("grandchild.pid");
  // The child ignores a break and then waits, so only the kill can end it.
  SpawnResult r = spawnProcess(childPath(), {"ignore-break", "grandchild:" + pidFile, "out:ready", "wait"});
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_TRUE(waitFor([&] { return queryFile(pidFile) == FileState::Exists; }));
  const DWORD grandchild = static_cast<DWORD>(std::stoul(readText(pidFile)));
  EXPECT_TRUE(processAlive(grandchild));

  std::string out;
  // The reader runs alongside the kill, because the point is that a read under way comes to an
  // end.
  std::thread reader([&] { out = readAll(r.value()->standardOutput()); });
  EXPECT_TRUE(r.value()->killGroup());
  ExitStatus exit = r.value()->reap();
  // The grandchild holds the pipe open: the reader must end all the same.
  reader.join();
  // The child was only waiting, so this status comes from the kill and not from the child.
  EXPECT_EQ(exit.description, "exit status 1");
  EXPECT_EQ(out, "ready\n");
  EXPECT_TRUE(waitFor([&] { return !processAlive(grandchild); }));
  EXPECT_FALSE(r.value()->killGroup());  // nothing to do once reaped
}

// The job outlives the child while a grandchild is in it: the group is
// gone only once the job is empty, and the kill still reaches the rest.
TEST(WindowsProcess, GroupLastsWhileTheJobHoldsAProcess) {
  TempDir dir;
  const std::string pidFile = dir.file("grandchild.pid");
  // There is no wait among the arguments, so the child ends by itself and leaves the grandchild
  // behind in the job.
  SpawnResult r = spawnProcess(childPath(), {"grandchild:" + pidFile});
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_TRUE(waitFor([&] { return queryFile(pidFile) == FileState::Exists; }));
  const DWORD grandchild = static_cast<DWORD>(std::stoul(readText(pidFile)));
  EXPECT_FALSE(r.value()->groupGone());  // not reaped yet
  EXPECT_TRUE(r.value()->reap().success);
  EXPECT_TRUE(processAlive(grandchild));
  // The child has been reaped, yet the grandchild still counts as part of the group.
  EXPECT_FALSE(r.value()->groupGone());
  EXPECT_TRUE(r.value()->killGroup());
  // The job empties some time after the kill, so the test polls before it checks the grandchild.
  EXPECT_TRUE(waitFor([&] { return r.value()->groupGone(); }));
  EXPECT_FALSE(processAlive(grandchild));
  EXPECT_FALSE(r.value()->killGroup());
}

TEST(WindowsProcess, WhatWasWaitingAtTheExitIsStillRead) {
  SpawnResult r = spawnProcess(childPath(), {"count:2000", "out:last"});
  ASSERT_TRUE(r.ok()) << r.status().message();
  // Nothing has been read yet, so all the output, 18,893 bytes of numbered lines and then "last",
  // must find room outside the child; otherwise it would block in a write and this wait would not
  // return.
  r.value()->waitUntilExited();
  r.value()->reap();  // before any read: the readers only drain from here on
  std::string expected;
  for (int n = 1; n <= 2000; ++n) expected += "line " + std::to_string(n) + "\n";
  EXPECT_EQ(readAll(r.value()->standardOutput()), expected + "last\n");
  EXPECT_EQ(readAll(r.value()->standardError()), "");
}

TEST(WindowsProcess, ReadTimesOutWhileTheChildIsSilent) {
  SpawnResult r = spawnProcess(childPath(), {"wait"});
  ASSERT_TRUE(r.ok()) << r.status().message();
  char buf[16];
  // Silence from a living child is TimedOut; after the kill and the reap, the same call has to
  // give Ended, which is how a reader knows when to stop.
  EXPECT_EQ(r.value()->standardOutput().read(buf, sizeof buf, 50).outcome, IoOutcome::TimedOut);
  r.value()->killGroup();
  r.value()->reap();
  EXPECT_EQ(r.value()->standardOutput().read(buf, sizeof buf, 50).outcome, IoOutcome::Ended);
}

TEST(WindowsProcess, OnlyTheStandardHandlesAreInherited) {
  TempDir dir;
  // An inheritable handle of ours that must not reach the child.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE leak = ::CreateEventW(&sa, TRUE, FALSE, nullptr);
  const std::string first = dir.file("first.txt");
  const std::string second = dir.file("second.txt");
  // The first count is taken with one inheritable handle open, the second with 16 more. The two
  // reports are compared with each other because the number of handles a process has of its own
  // depends on the system.
  EXPECT_TRUE(runToEnd(childPath(), {"handles:" + first}).exit.success);
  HANDLE more[16];
  for (HANDLE& h : more) h = ::CreateEventW(&sa, TRUE, FALSE, nullptr);
  EXPECT_TRUE(runToEnd(childPath(), {"handles:" + second}).exit.success);
  EXPECT_EQ(readText(first), readText(second)) << "the child's handle count grew with ours";
  for (HANDLE h : more) ::CloseHandle(h);
  ::CloseHandle(leak);
}

TEST(WindowsProcess, InterruptLetsTheChildEndCleanly) {
  if (underWine()) {
    GTEST_SKIP() << "Wine 8 does not deliver GenerateConsoleCtrlEvent to a process group "
                    "(it fails with ERROR_INVALID_HANDLE), so the graceful stop cannot be shown";
  }
  SpawnResult r = spawnProcess(childPath(), {"on-break:7", "out:ready", "wait"});
  ASSERT_TRUE(r.ok()) << r.status().message();
  char buf[64];
  // The test waits for "ready" because on-break:7 stands before it in the arguments; a break sent
  // earlier could reach the child before it was prepared.
  ASSERT_EQ(r.value()->standardOutput().read(buf, sizeof buf, 5000).outcome, IoOutcome::Data);
  EXPECT_TRUE(r.value()->interruptGroup());
  // Status 7 is the one asked for with on-break:7, so the child ended through its own handling and
  // was not killed.
  EXPECT_EQ(r.value()->reap().description, "exit status 7");
}

TEST(WindowsProcess, BatchFileRunsWithASafeArgumentAndRefusesAHostileOne) {
  TempDir dir(true);  // cmd echoes in the console's code page, not UTF-8
  const std::string script = dir.file("garrowin.cmd");
  // %~2 is the second argument without its surrounding quotes, here the path that follows
  // --config.
  writeText(script, "@echo off\r\necho config=%~2\r\n");
  // The program is named without its extension, so the script is also found through the PATHEXT
  // lookup.
  Ended ok = runToEnd(joinPath(dir.path(), "garrowin"), {"--config", dir.file("config.yaml")});
  EXPECT_EQ(ok.out, "config=" + dir.file("config.yaml") + "\r\n");
  EXPECT_TRUE(ok.exit.success);

  const std::string marker = dir.file("pwned");
  // The first argument would create the marker file if cmd.exe acted on its & and >. The others
  // bring in a variable, a quote, and the characters ^, | and <.
  for (const std::string& hostile : {dir.file("a&echo x>" + marker), dir.file("100%PATH%.yaml"),
                                     dir.file("a\"b.yaml"), dir.file("a^b|c<d.yaml")}) {
    SpawnResult r = spawnProcess(joinPath(dir.path(), "garrowin"), {"--config", hostile});
    EXPECT_FALSE(r.ok()) << hostile;
    EXPECT_EQ(r.failedAt(), SpawnStage::Launch);
    EXPECT_NE(r.status().message().find("cmd.exe would interpret"), std::string::npos) << r.status().message();
  }
  // No marker means that the echo hidden in the first argument never ran.
  EXPECT_EQ(queryFile(marker), FileState::Missing);
}

TEST(WindowsProcess, BareNameWithoutAnyPathextMatchIsNotFound) {
  TempDir dir;
  writeText(dir.file("garrowin"), "not a program");
  SpawnResult r = spawnProcess(dir.file("garrowin"), {});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), Status::Code::NotFound);
  // The message is the same whatever the program's path, which is why it can be compared whole.
  EXPECT_EQ(r.status().message(), "executable file not found in %PATHEXT%");
}

// The job's figures: a child that spins one core and holds 48 MiB, with a
// grandchild in the job. Under Wine the job's CPU times stay zero; the
// processes' own times stand in for them.
TEST(WindowsResources, TheJobsProcessesCpuAndWorkingSets) {
  TempDir dir;
  const std::string grandchild = dir.file("grandchild.pid"), held = dir.file("held");
  // The arguments are in a deliberate order: the pid file named by held comes after the grandchild
  // and the 48 MiB, so its appearance tells the test that both are in place before the first
  // sample.
  SpawnResult r = spawnProcess(childPath(), {"grandchild:" + grandchild, "hold:48", "pidfile:" + held, "spin"});
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_TRUE(waitFor([&] { return queryFile(held) == FileState::Exists; }));
  GroupUsage first;
  ASSERT_TRUE(sampleGroup(*r.value(), first).ok());
  // The child and the grandchild make two.
  EXPECT_EQ(first.processes, 2);
  EXPECT_GE(first.residentBytes, 48u << 20);
  EXPECT_LT(first.residentBytes, 200u << 20);

  const auto start = std::chrono::steady_clock::now();
  GroupUsage later;
  // Samples are repeated until half a second of CPU time has been added; the 30 s limit leaves
  // time for a busy machine.
  const bool grew = waitFor([&] {
    return sampleGroup(*r.value(), later).ok() && later.cpuSeconds - first.cpuSeconds >= 0.5;
  }, std::chrono::seconds(30));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(grew);
  // One spinning core cannot use more CPU time than passes on the clock; the 0.05 s allows for
  // coarse accounting and for the gap between the first sample and start.
  EXPECT_LE(later.cpuSeconds - first.cpuSeconds, elapsed + 0.05);

  EXPECT_TRUE(r.value()->killGroup());
  r.value()->reap();
  ASSERT_TRUE(waitFor([&] { return r.value()->groupGone(); }));
  GroupUsage gone;
  // Sampling an empty group succeeds and gives zeros instead of an error.
  ASSERT_TRUE(sampleGroup(*r.value(), gone).ok());
  EXPECT_EQ(gone.processes, 0);
  EXPECT_EQ(gone.residentBytes, 0u);
}

}  // namespace
}  // namespace garrowin::platform
