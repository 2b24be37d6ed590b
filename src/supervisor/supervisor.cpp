#include "supervisor/supervisor.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "manager/gui.h"
#include "platform/files.h"
#include "platform/process.h"
#include "supervisor/child_record.h"
#include "supervisor/output_reader.h"

namespace garrowin {
namespace {

constexpr std::chrono::milliseconds kGracePeriod{5000};
// A killed child is normally gone within microseconds; the slot is not
// emptied before it is, so that a following start never overlaps it.
constexpr std::chrono::milliseconds kKillSettle{2000};
constexpr std::chrono::milliseconds kRestartPause{1000};

// Reaps one child, then reports how it ended. The reap comes first and
// without procMu, because a stop procedure holding procMu waits for it.
void monitorChild(GUI& gui, const std::shared_ptr<ChildRecord>& record) {
  const std::shared_ptr<platform::Process>& process = record->process;
  process->waitUntilExited();
  const platform::ExitStatus exit = process->reap();
  record->noteExited();

  // Slot, log line and status change under one hold of procMu, so that no
  // start procedure can launch a child between the check and the "stopped".
  std::lock_guard<std::mutex> lock(gui.procMu);
  const bool ours = !gui.serverProc || gui.serverProc == record;
  if (gui.serverProc == record) gui.serverProc.reset();
  gui.appendLog(exit.success ? std::string("Server stopped")
                             : "Server exited with error: " + exit.description);
  if (ours) gui.setStatus(ServiceStatus::Stopped);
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

// The stop procedure's body; the caller holds procMu.
void stopLocked(GUI& gui) {
  const std::shared_ptr<ChildRecord> record = gui.serverProc;
  if (record && record->process) {
    record->process->interruptGroup();

    bool cut;
    {
      std::lock_guard<std::mutex> lock(gui.graceMu);
      gui.graceChild = record;
      cut = gui.forceKill;
    }
    if (cut) record->cutGracePeriod();
    const auto outcome = record->waitGracePeriod(kGracePeriod);
    {
      std::lock_guard<std::mutex> lock(gui.graceMu);
      gui.graceChild.reset();
    }

    bool gone = outcome == ChildRecord::GraceOutcome::Exited;
    if (gone) {
      gui.appendLog("Server stopped gracefully");
    } else {
      record->process->killGroup();
      gui.appendLog("Server force killed");
      gone = record->waitExited(kKillSettle);
    }
    // A child that survived even the kill stays in the slot: its monitor
    // clears it when it finally goes, and no start may launch beside it.
    if (gone) gui.serverProc.reset();
  }
  {
    std::unique_lock<std::shared_mutex> lock(gui.statusMu);
    gui.status = ServiceStatus::Stopped;
    gui.devMode.store(false);
  }
}

}  // namespace

void startServer(GUI& gui) {
  std::lock_guard<std::mutex> lock(gui.procMu);
  if (gui.shuttingDown.load()) return;

  if (gui.serverProc && gui.serverProc->live()) {
    gui.appendLog("Server already running (PID: " + std::to_string(gui.serverProc->pid()) + ")");
    gui.setStatus(ServiceStatus::Running);
    return;
  }

  const std::string program = findProgram(gui);
  if (program.empty()) {
    gui.setStatus(ServiceStatus::Error);
    return;
  }

  auto record = std::make_shared<ChildRecord>();
  record->program = program;
  record->args = {"--config", gui.configPath};
  gui.serverProc = record;

  platform::SpawnResult spawned = platform::spawnProcess(record->program, record->args);
  if (!spawned.process) {
    gui.appendLog(spawnFailurePrefix(spawned.failedAt) + spawned.error);
    gui.setStatus(ServiceStatus::Error);
    return;
  }
  record->process = spawned.process;

  gui.appendLog("Server started (PID: " + std::to_string(record->pid()) + ")");
  gui.setStatus(ServiceStatus::Running);

  const std::shared_ptr<platform::Process> child = record->process;
  gui.tasks.spawn([&gui, child] { readOutput(gui, child, child->standardOutput()); });
  gui.tasks.spawn([&gui, child] { readOutput(gui, child, child->standardError()); });
  gui.tasks.spawn([&gui, record] { monitorChild(gui, record); });
}

void stopServer(GUI& gui) {
  std::lock_guard<std::mutex> lock(gui.procMu);
  stopLocked(gui);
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
  stopServer(gui);
}

void forceKillNow(GUI& gui) {
  std::shared_ptr<ChildRecord> waiting;
  {
    std::lock_guard<std::mutex> lock(gui.graceMu);
    gui.forceKill = true;
    waiting = gui.graceChild;
  }
  if (waiting) waiting->cutGracePeriod();
}

}  // namespace garrowin
