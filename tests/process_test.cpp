// The platform's child processes: launch, environment of the child, exit
// descriptions, group signals, the reap, and the output streams.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/exit_code.h"
#include "platform/signals.h"
#include "supervisor/output_reader.h"
#include "support/child_support.h"
#include "support/test_support.h"

namespace {

using Code = garrowin::Status::Code;
using garrowin::platform::Process;
using garrowin::platform::IoOutcome;
using garrowin::platform::SpawnStage;
using garrowin::platform::spawnProcess;
using testing_support::processGone;
using testing_support::script;
using testing_support::scriptedChild;
using testing_support::TempDir;
using testing_support::waitFor;
using testing_support::waitPidFile;
using testing_support::writeFile;

// Collects a stream until a read reports something other than Data or TimedOut. That covers any
// other outcome, not just a normal end, so a caller that must tell them apart passes `last`.
std::string readToEnd(garrowin::platform::OutputStream& stream, IoOutcome* last = nullptr) {
  std::string all;
  char buf[4096];
  for (;;) {
    auto r = stream.read(buf, sizeof buf, -1);
    if (r.outcome == IoOutcome::Data) {
      // Appends by count, since the buffer is not terminated and may hold zero bytes.
      all.append(buf, r.bytes);
    } else if (r.outcome != IoOutcome::TimedOut) {
      if (last) *last = r.outcome;
      return all;
    }
  }
}

// Runs the scripted child on `lines`, in which "@" stands for a fresh
// directory that lives as long as this object.
struct Scripted {
  TempDir dir;
  std::shared_ptr<Process> process;
  explicit Scripted(std::vector<std::string> lines) {
    for (auto& l : lines) {
      for (auto at = l.find('@'); at != std::string::npos; at = l.find('@', at + 1)) {
        l.replace(at, 1, dir.path());
      }
    }
    writeFile(dir.file("script"), script(lines));
    auto r = spawnProcess(scriptedChild(), {"--config", dir.file("script")});
    EXPECT_TRUE(r.ok()) << r.status().message();
    process = r.ok() ? r.value() : nullptr;
  }
  std::string path(const std::string& name) const { return dir.file(name); }
};

TEST(SpawnProcess, CapturesBothStreamsAndReportsSuccess) {
  Scripted child({"out hello", "err oops", "raw-out no line feed", "exit 0"});
  ASSERT_TRUE(child.process);
  EXPECT_GT(child.process->pid(), 0);
  // "out" ends its text with a line feed and "raw-out" does not, so the two run together as one
  // line and an unfinished last line.
  EXPECT_EQ(readToEnd(child.process->standardOutput()), "hello\nno line feed");
  // Reading one stream to its end before the other works here because the few bytes on standard
  // error fit into its pipe and cannot block the child.
  EXPECT_EQ(readToEnd(child.process->standardError()), "oops\n");
  auto exit = child.process->reap();
  EXPECT_TRUE(exit.success);
  EXPECT_EQ(exit.description, "exit status 0");
}

TEST(SpawnProcess, DescribesHowTheChildEnded) {
  struct Case {
    const char* command;
    bool success;
    const char* description;
  };
  // Only a plain exit with 0 counts as success. 255 is the largest status a POSIX exit can carry,
  // and a death by signal is described by number and name instead of as an exit status.
  const Case cases[] = {
      {"exit 0", true, "exit status 0"},
      {"exit 3", false, "exit status 3"},
      {"exit 255", false, "exit status 255"},
      {"raise 9", false, "terminated by signal 9 (Killed)"},
      {"raise 15", false, "terminated by signal 15 (Terminated)"},
      {"raise 2", false, "terminated by signal 2 (Interrupt)"},
  };
  for (const Case& c : cases) {
    Scripted child({c.command});
    ASSERT_TRUE(child.process);
    auto exit = child.process->reap();
    EXPECT_EQ(exit.success, c.success) << c.command;
    EXPECT_EQ(exit.description, c.description) << c.command;
  }
}

TEST(ExitCode, LargeCodesReadInHexadecimal) {
  // The rule for systems whose exit codes are status values (Windows); a
  // POSIX wait status never carries more than 255.
  const struct {
    // The switch lies between 65535, still decimal, and 65536, which reads 0x10000.
    std::uint32_t code;
    const char* text;
  } cases[] = {{0, "exit status 0"},
               {255, "exit status 255"},
               {65535, "exit status 65535"},
               {65536, "exit status 0x10000"},
               {0xC0000005u, "exit status 0xc0000005"}};
  for (const auto& c : cases) EXPECT_EQ(garrowin::platform::describeExitCode(c.code), c.text);
}

TEST(SpawnProcess, ChildStartsInItsOwnGroupWithACleanInheritance) {
  // The manager's own state that must not reach the child: blocked shutdown
  // signals, ignored signals and descriptors without close-on-exec. Both
  // ways a fork comes: unannounced, and expected (the spawner then reads the
  // dispositions while it looks out for the fork).
  for (const bool expected : {false, true}) {
    SCOPED_TRACE(expected ? "expected fork" : "unannounced fork");
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    garrowin::platform::blockShutdownSignals();
    signal(SIGQUIT, SIG_IGN);
    int leaked = ::open("/dev/null", O_RDONLY);
    int leakedPipe[2];
    ASSERT_EQ(::pipe(leakedPipe), 0);
    ::setenv("GARROWIN_TEST_MARKER", "inherited", 1);

    if (expected) garrowin::platform::expectSpawn();
    Scripted child({"report @/report"});
    ASSERT_TRUE(child.process);
    EXPECT_TRUE(child.process->reap().success);

    ::close(leaked);
    ::close(leakedPipe[0]);
    ::close(leakedPipe[1]);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    ::unsetenv("GARROWIN_TEST_MARKER");

    const std::string report = testing_support::readFile(child.path("report"));
    const std::string pid = std::to_string(child.process->pid());
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    EXPECT_NE(report.find("pid " + pid + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("pgid " + pid + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("fds 0 1 2\n"), std::string::npos) << report;
    EXPECT_NE(report.find("stdin /dev/null\n"), std::string::npos) << report;
    EXPECT_NE(report.find("blocked 0\n"), std::string::npos) << report;
    EXPECT_NE(report.find("ignored 0\n"), std::string::npos) << report;
    EXPECT_NE(report.find("pdeathsig " + std::to_string(SIGINT) + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("cwd " + std::string(cwd) + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("env inherited\n"), std::string::npos) << report;
  }
}

TEST(SpawnProcess, LaunchFailuresCarryTheSystemMessage) {
  TempDir dir;
  writeFile(dir.file("plain"), "#!/bin/sh\necho hi\n", 0644);
  writeFile(dir.file("garbage"), std::string("\x01\x02\x03 not a program\n"), 0755);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  struct Case {
    std::string program;
    Code code;
    int systemError;
    const char* message;
  };
  const Case cases[] = {
      {dir.file("missing"), Code::NotFound, ENOENT, "No such file or directory"},
      {dir.file("plain"), Code::Failed, EACCES, "Permission denied"},
      {dir.file("garbage"), Code::Failed, ENOEXEC, "Exec format error"},
      {dir.file("folder"), Code::Failed, EACCES, "Permission denied"},
      {"garrowin-no-such-program-anywhere", Code::NotFound, ENOENT, "executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    auto r = spawnProcess(c.program, {"--config", "x"});
    EXPECT_FALSE(r.ok()) << c.program;
    EXPECT_EQ(r.failedAt(), SpawnStage::Launch) << c.program;
    EXPECT_EQ(r.status().code(), c.code) << c.program;
    EXPECT_EQ(r.status().systemError(), c.systemError) << c.program;
    EXPECT_EQ(r.status().message(), c.message) << c.program;
  }
}

// Each pipe takes the two lowest free descriptors; a limit at the first or
// the third free one fails the first or the second pipe.
TEST(SpawnProcess, NoDescriptorForAPipeIsUnavailableAndNamesThePipe) {
  int probe[3];
  for (int& fd : probe) fd = ::dup(0);
  for (int fd : probe) ::close(fd);
  ASSERT_GT(probe[0], 2);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct Case {
    int limit;
    SpawnStage stage;
  };
  for (const Case& c : {Case{probe[0], SpawnStage::StdoutPipe}, Case{probe[2], SpawnStage::StderrPipe}}) {
    rlimit low = before;
    low.rlim_cur = static_cast<rlim_t>(c.limit);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto r = spawnProcess(scriptedChild(), {"--config", "x"});
    ::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_FALSE(r.ok()) << c.limit;
    EXPECT_EQ(r.failedAt(), c.stage) << c.limit;
    EXPECT_EQ(r.status().code(), Code::Unavailable) << c.limit;
    EXPECT_EQ(r.status().systemError(), EMFILE) << c.limit;
    EXPECT_EQ(r.status().message(), "Too many open files") << c.limit;
  }
}

TEST(SpawnProcess, BareNameIsLookedUpInAbsolutePathEntriesOnly) {
  TempDir dir;
  ASSERT_EQ(::symlink(scriptedChild().c_str(), dir.file("probe-prog").c_str()), 0);
  writeFile(dir.file("script"), script({"exit 7"}));
  const char* oldPath = std::getenv("PATH");
  const std::string savedPath = oldPath ? oldPath : "";
  char oldCwd[4096];
  ASSERT_TRUE(getcwd(oldCwd, sizeof oldCwd));
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);

  // Found only through the current directory: refused.
  ::setenv("PATH", ".::relative:/nonexistent-dir", 1);
  auto refused = spawnProcess("probe-prog", {"--config", dir.file("script")});
  // Found through an absolute entry: launched.
  ::setenv("PATH", ("/nonexistent-dir:" + dir.path()).c_str(), 1);
  auto found = spawnProcess("probe-prog", {"--config", dir.file("script")});

  ::setenv("PATH", savedPath.c_str(), 1);
  ASSERT_EQ(::chdir(oldCwd), 0);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "executable file not found in $PATH");
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_EQ(found.value()->reap().description, "exit status 7");
}

TEST(ProcessSignals, InterruptReachesTheChild) {
  Scripted child({"on-int 0", "marker @/m", "wait"});
  ASSERT_TRUE(child.process);
  // The marker follows "on-int" in the script. An interrupt sent before the handler is in place
  // would end the child with signal 2 instead of status 0.
  ASSERT_TRUE(waitFor([&] { return testing_support::fileExists(child.path("m")); }));
  EXPECT_TRUE(child.process->interruptGroup());
  auto exit = child.process->reap();
  EXPECT_TRUE(exit.success) << exit.description;
}

TEST(ProcessSignals, KillEndsTheWholeGroup) {
  TempDir dir;
  writeFile(dir.file("script"),
            script({"ignore-int", "grandchild " + dir.file("g"), "marker " + dir.file("m"), "wait"}));
  auto r = spawnProcess(scriptedChild(), {"--config", dir.file("script")});
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(waitFor([&] { return testing_support::fileExists(dir.file("m")); }));
  const int grandchild = waitPidFile(dir.file("g"));
  ASSERT_GT(grandchild, 0);

  EXPECT_TRUE(r.value()->interruptGroup());  // ignored by both
  EXPECT_FALSE(processGone(grandchild));
  EXPECT_TRUE(r.value()->killGroup());
  EXPECT_EQ(r.value()->reap().description, "terminated by signal 9 (Killed)");
  EXPECT_TRUE(waitFor([&] { return processGone(grandchild); }));
  testing_support::killIfRunning(grandchild);
}

TEST(ProcessGroup, WhatIsLeftOfTheGroupOutlivesTheReapUntilItIsEnded) {
  TempDir dir;
  writeFile(dir.file("script"),
            script({"on-int 0", "grandchild " + dir.file("g"), "marker " + dir.file("m"), "wait"}));
  auto r = spawnProcess(scriptedChild(), {"--config", dir.file("script")});
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(waitFor([&] { return testing_support::fileExists(dir.file("m")); }));
  const int grandchild = waitPidFile(dir.file("g"));
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(r.value()->groupGone());  // not reaped yet

  EXPECT_TRUE(r.value()->interruptGroup());  // the leader ends, the grandchild ignores it
  EXPECT_TRUE(r.value()->reap().success);
  // The reap leaves the group alone; the orphan was handed to this process.
  EXPECT_FALSE(processGone(grandchild));
  EXPECT_EQ(testing_support::parentOf(grandchild), static_cast<int>(::getpid()));
  EXPECT_FALSE(r.value()->groupGone());
  EXPECT_TRUE(r.value()->interruptGroup());  // reaches what is left of the group

  EXPECT_TRUE(r.value()->killGroup());
  EXPECT_TRUE(waitFor([&] { return r.value()->groupGone(); }));
  // Reaped here, not left as a zombie for an init that may not reap.
  EXPECT_EQ(testing_support::processState(grandchild), 0);
  EXPECT_FALSE(r.value()->interruptGroup());
  EXPECT_FALSE(r.value()->killGroup());
  testing_support::killIfRunning(grandchild);
}

TEST(ProcessGroup, AGroupOfOneIsGoneWithTheReap) {
  Scripted child({"exit 0"});
  ASSERT_TRUE(child.process);
  // Waits for the exit without collecting the status, which keeps the zombie and its group id in
  // place for the next check.
  child.process->waitUntilExited();
  EXPECT_FALSE(child.process->groupGone());  // the zombie leader holds the group
  child.process->reap();
  EXPECT_TRUE(child.process->groupGone());
}

TEST(ProcessSignals, NothingIsSentAfterTheReap) {
  Scripted child({"exit 5"});
  ASSERT_TRUE(child.process);
  child.process->waitUntilExited();
  // Exited but not reaped: the id stays reserved as a zombie.
  EXPECT_EQ(testing_support::processState(child.process->pid()), 'Z');
  EXPECT_FALSE(child.process->reaped());
  auto first = child.process->reap();
  EXPECT_TRUE(child.process->reaped());
  EXPECT_EQ(testing_support::processState(child.process->pid()), 0);
  // From here the system may give the same id to an unrelated process, so a signal sent to it
  // could hit a stranger.
  EXPECT_FALSE(child.process->interruptGroup());
  EXPECT_FALSE(child.process->killGroup());
  // A second reap has no child left to wait for and must return the result of the first.
  auto second = child.process->reap();
  EXPECT_EQ(first.description, "exit status 5");
  EXPECT_EQ(second.description, first.description);
}

TEST(ProcessLifetime, TheLaunchingThreadMayEndWithoutInterruptingTheChild) {
  // The parent-death signal follows the thread that created the child; the
  // launch comes from a short-lived thread here, as from a start task.
  TempDir dir;
  writeFile(dir.file("script"), script({"block-int", "marker " + dir.file("m"), "wait"}));
  std::shared_ptr<Process> process;
  int launcher = 0;
  std::thread([&] {
    launcher = static_cast<int>(::gettid());
    auto r = spawnProcess(scriptedChild(), {"--config", dir.file("script")});
    if (r.ok()) process = r.value();
  }).join();
  ASSERT_TRUE(process);
  ASSERT_TRUE(waitFor([&] { return testing_support::fileExists(dir.file("m")); }));
  // Once the thread is gone from /proc, a signal sent at its end would be
  // waiting in the child, which blocks it.
  ASSERT_TRUE(waitFor([&] {
    return !testing_support::fileExists("/proc/self/task/" + std::to_string(launcher));
  }));
  EXPECT_FALSE(testing_support::signalPending(process->pid(), SIGINT));
  // The check itself can see a pending interrupt.
  EXPECT_TRUE(process->interruptGroup());
  EXPECT_TRUE(waitFor([&] { return testing_support::signalPending(process->pid(), SIGINT); }));
  process->killGroup();
  process->reap();
}

TEST(ProcessLifetime, ADroppedProcessIsKilledAndReaped) {
  // Kept outside the block because the object that knows the pid is gone when it is looked up.
  int pid;
  {
    // The child ignores interrupts and waits, so letting go of the handle has to kill it to end
    // it.
    Scripted child({"ignore-int", "wait"});
    ASSERT_TRUE(child.process);
    pid = child.process->pid();
    EXPECT_FALSE(processGone(pid));
  }
  // Checked without waiting: 0 means no process entry, not even a zombie, so the reap was over
  // when the handle went away.
  EXPECT_EQ(testing_support::processState(pid), 0);
}

TEST(OutputStream, TimesOutWhenNothingArrives) {
  Scripted child({"wait"});
  ASSERT_TRUE(child.process);
  char buf[16];
  auto r = child.process->standardOutput().read(buf, sizeof buf, 20);
  EXPECT_EQ(r.outcome, IoOutcome::TimedOut);
  // Even with a limit of 0, an open stream without data reports TimedOut and not Ended.
  r = child.process->standardError().read(buf, sizeof buf, 0);
  EXPECT_EQ(r.outcome, IoOutcome::TimedOut);
  // The child would wait on, so it has to be killed before the reap, which waits for its exit.
  child.process->killGroup();
  child.process->reap();
}

TEST(OutputStream, AfterTheReapOnlyWhatWaitsIsReadEvenIfAGrandchildHoldsThePipe) {
  TempDir dir;
  // 60000 bytes fit into the pipe, so the child exits without a reader.
  writeFile(dir.file("script"), script({"grandchild " + dir.file("g"), "flood 600 100", "exit 0"}));
  auto r = spawnProcess(scriptedChild(), {"--config", dir.file("script")});
  ASSERT_TRUE(r.ok());
  const int grandchild = waitPidFile(dir.file("g"));
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(r.value()->reap().success);
  ASSERT_FALSE(processGone(grandchild));  // not signalled, so not swept

  IoOutcome last;
  const std::string out = readToEnd(r.value()->standardOutput(), &last);
  EXPECT_EQ(out.size(), 60000u);
  EXPECT_EQ(last, IoOutcome::Ended);
  EXPECT_EQ(readToEnd(r.value()->standardError(), &last), "");
  EXPECT_EQ(last, IoOutcome::Ended);
  ::kill(grandchild, SIGKILL);
}

// A reader that keeps finding its buffer full (a grandchild writing without
// pause) still ends once the child is reaped, with no more than the pipe held.
TEST(OutputStream, AReaderInAFloodEndsWhenTheChildIsReaped) {
  TempDir dir;
  writeFile(dir.file("script"), script({"flooding-grandchild " + dir.file("g"), "exit 0"}));
  auto r = spawnProcess(scriptedChild(), {"--config", dir.file("script")});
  ASSERT_TRUE(r.ok());
  const int grandchild = waitPidFile(dir.file("g"));
  ASSERT_GT(grandchild, 0);
  std::atomic<std::uint64_t> read{0};
  IoOutcome last = IoOutcome::Data;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      auto got = r.value()->standardOutput().read(buf, sizeof buf, -1);
      if (got.outcome != IoOutcome::Data) {
        last = got.outcome;
        return;
      }
      read += got.bytes;
    }
  });
  // The reader is in the flood before the reap.
  EXPECT_TRUE(waitFor([&] { return read.load() > (1u << 20); }));
  EXPECT_TRUE(r.value()->reap().success);
  const std::uint64_t atReap = read.load();
  reader.join();
  EXPECT_EQ(last, IoOutcome::Ended);
  // What the pipe can hold, and a read under way at the reap.
  EXPECT_LE(read.load() - atReap, (2u << 20) + 4096u);
  ::kill(grandchild, SIGKILL);
}

TEST(OutputStream, ABlockedReaderWakesWhenTheChildIsReaped) {
  TempDir dir;
  writeFile(dir.file("script"),
            script({"grandchild " + dir.file("g"), "out last words", "exit 0"}));
  auto r = spawnProcess(scriptedChild(), {"--config", dir.file("script")});
  ASSERT_TRUE(r.ok());
  std::string out, err;
  std::thread outReader([&] { out = readToEnd(r.value()->standardOutput()); });
  std::thread errReader([&] { err = readToEnd(r.value()->standardError()); });
  EXPECT_TRUE(r.value()->reap().success);
  outReader.join();
  errReader.join();
  EXPECT_EQ(out, "last words\n");
  EXPECT_EQ(err, "");
  const int grandchild = waitPidFile(dir.file("g"));
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
}

}  // namespace

namespace {

// A hand-over's hold (Process::hold): both readers stop between two reads
// with every line read published and the begun one handed over; a child
// that exits meanwhile is not reaped until the hold is let go, and then
// with its real status; the readers carry on as if nothing had happened.
TEST(ProcessHold, StopsTheReadersBetweenReadsAndHoldsTheReap) {
  Scripted s({"out first", "raw-out half a li", "marker @/written", "on-int 3", "wait"});
  ASSERT_TRUE(s.process);
  std::mutex mu;
  std::vector<std::string> lines;
  std::atomic<int> ended{0};
  auto reader = [&](garrowin::platform::OutputStream& stream) {
    garrowin::readLines(
        stream,
        [&](const garrowin::LineAssembler::Output& out) {
          std::lock_guard<std::mutex> lock(mu);
          for (std::string_view l : out.lines) lines.emplace_back(l);
        },
        std::nullopt, 4096);
    ++ended;
  };
  std::thread out([&] { reader(s.process->standardOutput()); });
  std::thread err([&] { reader(s.process->standardError()); });
  ASSERT_TRUE(waitFor([&] { return testing_support::fileExists(s.dir.file("written")); }));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> lock(mu);
    return !lines.empty();
  }));

  const garrowin::Result<garrowin::platform::ChildHandover> held = s.process->hold(std::chrono::seconds(2));
  ASSERT_TRUE(held.ok()) << held.status().message();
  EXPECT_EQ(held.value().pid, s.process->pid());
  EXPECT_EQ(held.value().outTail, "half a li");
  EXPECT_EQ(held.value().errTail, "");
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(lines, (std::vector<std::string>{"first"}));
  }

  std::atomic<bool> reaped{false};
  garrowin::platform::ExitStatus status;
  std::thread waiter([&] {
    status = s.process->reap();
    reaped = true;
  });
  ASSERT_TRUE(s.process->interruptGroup());
  ASSERT_TRUE(waitFor([&] { return testing_support::processState(s.process->pid()) == 'Z'; }));
  EXPECT_FALSE(reaped.load());
  s.process->release();
  waiter.join();
  EXPECT_EQ(status.description, "exit status 3");
  out.join();
  err.join();
  EXPECT_EQ(ended.load(), 2);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "half a li"}));
}

}  // namespace
