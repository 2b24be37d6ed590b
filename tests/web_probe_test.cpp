// The supervisor's watch on the server's web interface, with real children
// on 127.0.0.1: a stand-in that answers and then stops answering while it
// lives (its listening socket open, nothing accepted), one that never
// listens, with Keep running off and on. The probes' 5 s, their 3 s
// deadline, the 30 s of silence and the back-off run on a manual clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/manual_clock.h"
#include "support/supervisor_support.h"

namespace {

using garrowin::ServiceStatus;
using garrowin::WebUiState;
using garrowin::api::handleStart;
using garrowin::api::handleStop;
using garrowin::api::handleSupervision;
using testing_support::waitFor;
using Answer = WebUiState::Answer;
using Lines = std::vector<std::string>;

// A port of 127.0.0.1 that nothing listens on at the moment.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Made before the fixture's supervisor, which probes this port on the
// fixture's manual clock.
struct ProbedServer {
  const std::string port = std::to_string(freePort());
};

// The lines that are warnings (the journal's <4>), as the log's consumers
// get them. A base of the fixture, so that it outlives the record.
struct WarningLines : garrowin::LogConsumer {
  void takeLines(const garrowin::LogLines& taken) override {
    std::lock_guard<std::mutex> lock(warningsMu);
    for (std::size_t i = 0; i < taken.count; ++i)
      if (taken.priority(i) == garrowin::LogPriority::Warning) warnings.emplace_back(taken[i]);
  }
  std::mutex warningsMu;
  Lines warnings;
};

class WebProbeSupervision : protected WarningLines, protected ProbedServer, public testing_support::Supervised {
 protected:
  WebProbeSupervision()
      : Supervised([this](garrowin::GUI& g, garrowin::SharedParts& p) {
          return garrowin::Supervisor::Dependencies{g,         g,    p.tasks, p.configHistory, g.configPath,
                                                    p.baseDir, port, clock,   &p.events};
        }),
        start_(clock.epochSeconds()) {
  }

  // Launches the stand-in; one that serves has its socket listening on return.
  int launch(const Lines& script) {
    installChild(script);
    EXPECT_EQ(call(handleStart).status, 200);
    EXPECT_TRUE(waitStatus(ServiceStatus::Running));
    if (script.back().rfind("serve ", 0) == 0) {
      EXPECT_TRUE(waitLogged("serving on 127.0.0.1:" + port));
    }
    return childPid();
  }
  Lines serving() { return {"serve " + port + " @/pause"}; }
  void pause() { testing_support::writeFile(dir.file("pause"), ""); }
  void resume() { ::unlink(dir.file("pause").c_str()); }

  // Moves the clock to `s` seconds after the test's start and waits for the
  // probe that finishes then.
  void probeAt(int s) {
    advanceTo(s);
    ASSERT_TRUE(waitFor([&] { return supervisor->webUi().checkedAtEpochSeconds == epoch(s); })) << s;
  }
  void advanceTo(int s) {
    clock.advance(std::chrono::seconds(epoch(s) - clock.epochSeconds()));
  }
  std::int64_t epoch(int s) const { return start_ + s; }

  void expectState(Answer answer, int since) {
    const WebUiState s = supervisor->webUi();
    EXPECT_EQ(s.answer, answer);
    EXPECT_EQ(s.sinceEpochSeconds, epoch(since));
  }

  int count(const std::string& message) {
    const Lines all = messages();
    return static_cast<int>(std::count(all.begin(), all.end(), message));
  }
  std::string notAnswering() { return "Server's web interface is not answering (port " + port + ")"; }
  std::string answeringAgain() { return "Server's web interface is answering again (port " + port + ")"; }
  static constexpr const char* kRestarting = "Server not answering for 30 s: restarting";

  const std::int64_t start_;
};

TEST_F(WebProbeSupervision, WithKeepRunningOffASilenceIsOnlyShownAndTheAnswerAfterItLogged) {
  const int pid = launch(serving());
  EXPECT_EQ(supervisor->webUi().answer, Answer::Unknown);  // no probe has finished yet
  probeAt(5);
  probeAt(10);
  expectState(Answer::Answering, 5);

  // The probe due at 15 gets no status line by its deadline.
  pause();
  probeAt(18);
  expectState(Answer::NotAnswering, 18);
  for (int t = 23; t <= 58; t += 5) probeAt(t);
  expectState(Answer::NotAnswering, 18);
  EXPECT_EQ(childPid(), pid);
  EXPECT_EQ(gui->getStatus(), ServiceStatus::Running);
  EXPECT_EQ(count(kRestarting), 0);
  EXPECT_EQ(count(notAnswering()), 1);

  resume();
  probeAt(60);
  expectState(Answer::Answering, 60);
  EXPECT_EQ(messages().back(), answeringAgain());
  const std::string body = call(handleSupervision).body;
  EXPECT_NE(body.find("\"web_ui\":{\"state\":\"answering\",\"since\":\"" +
                      garrowin::platform::localRfc3339(epoch(60)) + "\",\"checked_at\":\""),
            std::string::npos)
      << body;

  // None while no child runs: the stop ends the prober with the child.
  call(handleStop);
  ASSERT_TRUE(waitStatus(ServiceStatus::Stopped));
  EXPECT_EQ(supervisor->webUi().answer, Answer::Unknown);
  EXPECT_TRUE(waitFor([&] { return runningTasks() == 0; }));
  EXPECT_NE(call(handleSupervision).body.find("\"web_ui\":{\"state\":\"unknown\"}"), std::string::npos);
}

TEST_F(WebProbeSupervision, WithKeepRunningOnThirtySecondsOfSilenceRestartItWithoutTwoChildren) {
  gui->addLogConsumer(*this);
  supervisor->restartPolicy().setKeepRunning(true);
  const int first = launch(serving());
  probeAt(5);
  pause();
  probeAt(13);
  for (int t = 18; t <= 38; t += 5) probeAt(t);
  EXPECT_EQ(childPid(), first);  // 25 s of silence
  EXPECT_EQ(count(kRestarting), 0);

  std::atomic<bool> watching{true};
  std::atomic<std::size_t> most{0};
  std::thread watcher([&] {
    while (watching) {
      most = std::max(most.load(), testing_support::liveChildren("garrowin").size());
      std::this_thread::yield();
    }
  });
  // The probe of 43 ends the child's launch: its state is gone with it.
  advanceTo(43);
  ASSERT_TRUE(waitLogged("Restarting automatically in 1 s (attempt 1)"));
  EXPECT_TRUE(testing_support::processGone(first));
  EXPECT_EQ(supervisor->webUi().answer, Answer::Unknown);
  resume();
  advanceTo(44);  // the back-off's second
  ASSERT_TRUE(waitFor([&] {
    return supervisor->restartPolicy().snapshot().restarts == 1 && gui->getStatus() == ServiceStatus::Running;
  }));
  ASSERT_TRUE(waitFor([&] { return count("serving on 127.0.0.1:" + port) == 2; }));
  watching = false;
  watcher.join();
  EXPECT_LE(most.load(), 1u);
  const int second = childPid();
  EXPECT_NE(second, first);

  Lines log = messages();
  log.erase(log.begin(), std::find(log.begin(), log.end(), kRestarting));
  EXPECT_EQ(log, (Lines{kRestarting, "Server stopped gracefully",
                        "Server exited with error: terminated by signal 2 (Interrupt)",
                        "Restarting automatically in 1 s (attempt 1)", "Starting Garrowin server...",
                        started(second), "serving on 127.0.0.1:" + port}));

  // Its events: the silence, then the stop and the restart of the hang, and
  // the new launch.
  Lines kinds;
  std::vector<bool> afterHang;
  for (const garrowin::SupervisionEvent& e : parts.events.after(0)) {
    kinds.push_back(garrowin::eventKindName(e.kind));
    afterHang.push_back(e.afterHang);
  }
  EXPECT_EQ(kinds, (Lines{"started", "not_answering", "stopped", "restarting", "started"}));
  EXPECT_EQ(afterHang, (std::vector<bool>{false, false, true, true, false}));

  // The new launch is probed afresh: its first answer is no "again".
  probeAt(49);
  expectState(Answer::Answering, 49);
  EXPECT_EQ(count(answeringAgain()), 0);
  // The silence and the restart are warnings; the end the restart's stop
  // asked for is not.
  std::lock_guard<std::mutex> lock(warningsMu);
  EXPECT_EQ(warnings, (Lines{notAnswering(), kRestarting}));
}

TEST_F(WebProbeSupervision, AServerThatNeverListensIsShownButNeverRestarted) {
  supervisor->restartPolicy().setKeepRunning(true);
  const int pid = launch({"wait"});
  probeAt(5);
  expectState(Answer::NotAnswering, 5);
  for (int t = 10; t <= 60; t += 5) probeAt(t);
  expectState(Answer::NotAnswering, 5);
  EXPECT_EQ(count(notAnswering()), 1);
  EXPECT_EQ(count(kRestarting), 0);
  EXPECT_EQ(childPid(), pid);
  EXPECT_EQ(gui->getStatus(), ServiceStatus::Running);
}

}  // namespace
