#include "supervisor/supervisor.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "manager/gui.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "supervisor/child_record.h"
#include "supervisor/group_end.h"
#include "supervisor/output_reader.h"

namespace garrowin {
namespace {

constexpr std::chrono::milliseconds kRestartPause{1000};

// An exception ends the procedure it left, nothing more: it is logged and
// the status says "error" rather than staying "starting" or "stopping".
template <class Procedure>
void guarded(GUI& gui, Procedure&& procedure) noexcept {
  try {
    procedure();
    return;
  } catch (const std::exception& e) {
    try {
      gui.appendLog(std::string("ERROR: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  try {
    gui.setStatus(ServiceStatus::Error);
  } catch (...) {
  }
}

bool startLocked(GUI& gui) GW_REQUIRES(gui.procMu);

// A restart of the keep-running policy, on the monitor's thread once the
// last child's group is gone: it waits out the back-off unless cancelled,
// then starts as a start request would, with the same lines.
void restartWhenDue(GUI& gui, const Supervision::Restart& restart) {
  if (!gui.supervision.waitForRestart(restart.id)) return;
  MutexLock lock(gui.procMu);
  // A stop or start request may have come while this waited for procMu.
  if (!gui.supervision.beginRestart(restart.id)) return;
  // Finished however the start ends, so the restart never stays pending.
  struct Finish {
    Supervision& supervision;
    std::uint64_t id;
    bool launched = false;
    ~Finish() { supervision.finishRestart(id, launched); }
  } finish{gui.supervision, restart.id};
  gui.appendLog("Starting Garrowin server...");
  gui.setStatus(ServiceStatus::Starting);
  finish.launched = startLocked(gui);
}

// Reaps one child, then reports how it ended, then sees what is left of its
// group end. The reap comes first and without procMu, because a stop
// procedure holding procMu waits for it.
void monitorChild(GUI& gui, const std::shared_ptr<ChildRecord>& record) {
  const std::shared_ptr<platform::Process>& process = record->process;
  process->waitUntilExited();
  const platform::ExitStatus exit = process->reap();
  record->noteExited();
  // The rest of the group hears of the end now, not once the report below
  // gets procMu; during a stop the stop has sent the interrupt already.
  if (!process->groupGone()) record->interrupt();

  // Report and status change under one hold of procMu, so that no start
  // procedure can launch a child between the check and the "stopped".
  bool gone;
  std::optional<Supervision::Restart> restart;
  {
    MutexLock lock(gui.procMu);
    const bool ours = !gui.serverProc || gui.serverProc == record;
    record->endReported = true;
    gone = process->groupGone();
    if (gone && gui.serverProc == record) gui.serverProc.reset();
    gui.appendLog(exit.success ? std::string("Server stopped")
                               : "Server exited with error: " + exit.description);
    if (record->configLaunch != 0 &&
        gui.configHistory.launchEnded(record->configLaunch, !exit.success, record->stopRequested))
      gui.appendLog("Server failed with a configuration changed since it last ran well");
    if (ours) gui.setStatus(ServiceStatus::Stopped);
    // Not restarted when the slot holds another child already, nor while the
    // manager ends (the record knows that too, once its end() has run).
    restart = gui.supervision.childEnded(record->launch, {exit.description, platform::nowSeconds()},
                                         !exit.success && ours && !gui.shuttingDown.load());
    if (restart) {
      gui.appendLog("Restarting automatically in " + std::to_string(restart->delay.count() / 1000) +
                    " s (attempt " + std::to_string(restart->attempt) + ")");
    }
  }

  // The slot stays taken until the whole group is gone, so that a start
  // waits for the leftovers instead of running beside them. A group that
  // outlives even the kill stays there for the next start or stop.
  if (!gone && endGroup(*record)) {
    MutexLock lock(gui.procMu);
    if (gui.serverProc == record) gui.serverProc.reset();
  }
  // A restart beside the leftovers would break the one-group rule; the
  // start procedure refuses it and says so.
  if (restart) restartWhenDue(gui, *restart);
}

// The program to launch, or "" after logging that there is none.
std::string findProgram(GUI& gui) {
  const std::string exe = platform::joinPath(gui.baseDir, "garrowin.exe");
  if (platform::queryFile(exe) != platform::FileState::Missing) return exe;
  const std::string bare = platform::joinPath(gui.baseDir, "garrowin");
  if (platform::queryFile(bare) != platform::FileState::Missing) return bare;
  gui.appendLog("ERROR: Server binary not found at " + bare);
  return "";
}

const char* spawnFailurePrefix(platform::SpawnStage stage) {
  switch (stage) {
    case platform::SpawnStage::StdoutPipe: return "ERROR: Failed to create stdout pipe: ";
    case platform::SpawnStage::StderrPipe: return "ERROR: Failed to create stderr pipe: ";
    case platform::SpawnStage::Launch: break;
  }
  return "ERROR: Failed to start server: ";
}

// A launched child whose readers or monitor could not all be started: left
// alone it would fill its pipes or end unnoticed, so it is ended at once.
// The caller holds procMu.
void abandonChild(GUI& gui, const std::shared_ptr<ChildRecord>& record, const std::string& error)
    GW_REQUIRES(gui.procMu) {
  // Not the configuration's doing.
  if (record->configLaunch != 0) gui.configHistory.launchEnded(record->configLaunch, false, false);
  record->process->killGroup();
  record->process->reap();
  record->noteExited();
  record->endReported = true;
  if (endGroup(*record)) gui.serverProc.reset();
  gui.appendLog("ERROR: Failed to start a background task: " + error);
  gui.endDevModeLaunch(ServiceStatus::Error);
}

// The start procedure's body; the caller holds procMu. True when it
// launched a child.
bool startLocked(GUI& gui) GW_REQUIRES(gui.procMu) {
  if (gui.shuttingDown.load()) return false;

  const std::shared_ptr<ChildRecord> last = gui.serverProc;
  if (last && last->live()) {
    gui.appendLog("Server already running (PID: " + std::to_string(last->pid()) + ")");
    gui.setStatus(ServiceStatus::Running);
    return false;
  }
  // The last child has exited; what is left of its group ends first.
  if (last && last->process && !endGroup(*last)) {
    gui.appendLog("ERROR: Processes of the last server run are still running");
    gui.setStatus(ServiceStatus::Error);
    return false;
  }

  const std::string program = findProgram(gui);
  if (program.empty()) {
    gui.setStatus(ServiceStatus::Error);
    return false;
  }

  auto record = std::make_shared<ChildRecord>();
  record->program = program;
  record->args = {"--config", gui.configPath};
  gui.serverProc = record;

  // The text the server is about to read, for the configuration history;
  // a file that cannot be read leaves the launch untracked.
  const platform::FileRead config = platform::readWholeFile(gui.configPath);
  platform::SpawnResult spawned = platform::spawnProcess(record->program, record->args);
  if (!spawned.process) {
    gui.appendLog(spawnFailurePrefix(spawned.failedAt) + spawned.error);
    gui.setStatus(ServiceStatus::Error);
    return false;
  }
  record->process = spawned.process;
  record->launch = gui.supervision.noteLaunch(platform::nowSeconds());
  if (config.ok || config.missing)
    record->configLaunch = gui.configHistory.launched(ConfigHistory::Text{config.missing, config.content});

  gui.appendLog("Server started (PID: " + std::to_string(record->pid()) + ")");
  gui.setStatus(ServiceStatus::Running);

  const std::shared_ptr<platform::Process> child = record->process;
  const std::uint64_t launch = gui.startDevModeLaunch();
  std::string error =
      gui.tasks.spawn([&gui, child, launch] { readOutput(gui, child, child->standardOutput(), launch); });
  if (error.empty()) {
    error = gui.tasks.spawn(
        [&gui, child, launch] { readOutput(gui, child, child->standardError(), launch); });
  }
  if (error.empty()) {
    error = gui.tasks.spawn([&gui, record] { guarded(gui, [&] { monitorChild(gui, record); }); });
  }
  if (!error.empty()) {
    abandonChild(gui, record, error);
    return false;
  }
  return true;
}

// The stop procedure's body; the caller holds procMu.
void stopLocked(GUI& gui) GW_REQUIRES(gui.procMu) {
  const std::shared_ptr<ChildRecord> record = gui.serverProc;
  if (record && record->process) {
    record->stopRequested = true;
    bool cut;
    {
      MutexLock lock(gui.graceMu);
      gui.graceChild = record;
      cut = gui.forceKill;
    }
    if (cut) record->cutGracePeriod();

    // A child whose end the monitor has told already leaves only what is
    // left of its group to wait for.
    bool exited = true;
    if (!record->endReported) {
      const auto deadline = record->interrupt() + kGracePeriod;
      if (record->waitGracePeriod(deadline) == ChildRecord::GraceOutcome::Exited) {
        gui.appendLog("Server stopped gracefully");
      } else {
        record->process->killGroup();
        gui.appendLog("Server force killed");
        exited = record->waitExited(kKillSettle);
      }
    }
    // The rest of the group gets what is left of the same grace period.
    const bool gone = exited && endGroup(*record);
    {
      MutexLock lock(gui.graceMu);
      gui.graceChild.reset();
    }
    // A group that survived even the kill stays in the slot: its monitor,
    // or the next start or stop, clears it when it finally goes, and no
    // start may launch beside it.
    if (gone) gui.serverProc.reset();
  }
  gui.endDevModeLaunch(ServiceStatus::Stopped);
}

}  // namespace

void startServer(GUI& gui) {
  guarded(gui, [&] {
    MutexLock lock(gui.procMu);
    startLocked(gui);
  });
}

void stopServer(GUI& gui) {
  guarded(gui, [&] {
    MutexLock lock(gui.procMu);
    stopLocked(gui);
  });
}

void restartServer(GUI& gui) {
  stopServer(gui);
  std::this_thread::sleep_for(kRestartPause);
  if (gui.shuttingDown.load()) return;
  gui.setStatus(ServiceStatus::Starting);
  startServer(gui);
}

void shutdownServer(GUI& gui) {
  // Set before procMu is taken: every start procedure that runs after this
  // one's stop sees it and launches nothing.
  gui.shuttingDown.store(true);
  gui.supervision.end();
  stopServer(gui);
}

void forceKillNow(GUI& gui) {
  std::shared_ptr<ChildRecord> waiting;
  {
    MutexLock lock(gui.graceMu);
    gui.forceKill = true;
    waiting = gui.graceChild;
  }
  if (waiting) waiting->cutGracePeriod();
}

int reportedChildPid(GUI& gui) {
  MutexLock lock(gui.procMu);
  return gui.serverProc && !gui.serverProc->endReported ? gui.serverProc->pid() : 0;
}

}  // namespace garrowin
