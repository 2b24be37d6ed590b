#include "supervisor/supervisor.h"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "supervisor/child_record.h"
#include "supervisor/group_end.h"
#include "supervisor/output_reader.h"

namespace garrowin {
namespace {

constexpr std::chrono::milliseconds kRestartPause{1000};

constexpr const char* kStartingLine = "Starting Garrowin server...";

}  // namespace

// An exception ends the procedure it left, nothing more: it is logged and
// the status says "error" rather than staying "starting" or "stopping".
template <class Procedure>
void Supervisor::guarded(Procedure&& procedure) noexcept {
  try {
    procedure();
    return;
  } catch (const std::exception& e) {
    try {
      ports_.log.appendLog(std::string("ERROR: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  try {
    applyStatusEvent(ports_.status, StatusEvent::ProcedureFailed);
  } catch (...) {
  }
}

Supervisor::Supervisor(Ports ports)
    : ports_(std::move(ports)),
      policy_(ports_.clock, ports_.status.changes()),
      webProbe_(ports_.log, ports_.clock, ports_.status.changes(), ports_.serverPort,
                [this](std::uint64_t probeLaunch) { restartUnanswering(probeLaunch); }, ports_.events) {}

// The web probe's report of a child that answered since its launch and has
// then been silent for 30 s, on the prober's thread. With the switch on it
// is stopped as by the operator's stop, and its monitor restarts it as a
// failed child: the same back-off, the same count, never beside it.
void Supervisor::restartUnanswering(std::uint64_t probeLaunch) {
  guarded([&] {
    MutexLock lock(procMu);
    const std::shared_ptr<ChildRecord> record = serverProc;
    // The child may have ended, or been stopped or replaced, while this
    // waited for procMu.
    if (shuttingDown.load() || !record || record->webProbe != probeLaunch || record->endReported) return;
    if (!policy_.snapshot().keepRunning) return;
    ports_.log.appendLog("Server not answering for " + std::to_string(WebUiJudge::kSilenceLimit.count()) +
                         " s: restarting");
    record->unanswering = true;
    applyStatusEvent(ports_.status, StatusEvent::StopRequested);
    stopLocked();
  });
}

// A restart of the keep-running policy, on the monitor's thread once the
// last child's group is gone: it waits out the back-off unless cancelled,
// then starts as a start request would, with the same lines.
void Supervisor::restartWhenDue(const RestartPolicy::Restart& restart) {
  if (!policy_.waitForRestart(restart.id)) return;
  MutexLock lock(procMu);
  // A stop or start request may have come while this waited for procMu.
  if (!policy_.beginRestart(restart.id)) return;
  // Finished however the start ends, so the restart never stays pending.
  struct Finish {
    RestartPolicy& policy;
    std::uint64_t id;
    bool launched = false;
    ~Finish() { policy.finishRestart(id, launched); }
  } finish{policy_, restart.id};
  ports_.log.appendLog(kStartingLine);
  applyStatusEvent(ports_.status, StatusEvent::StartBegins);
  finish.launched = startLocked();
}

// Reaps one child, then reports how it ended, then sees what is left of its
// group end. The reap comes first and without procMu, because a stop
// procedure holding procMu waits for it.
void Supervisor::monitorChild(const std::shared_ptr<ChildRecord>& record) {
  const std::shared_ptr<platform::Process>& process = record->process;
  process->waitUntilExited();
  const platform::ExitStatus exit = process->reap();
  record->noteExited();
  webProbe_.end(record->webProbe);
  // The rest of the group hears of the end now, not once the report below
  // gets procMu; during a stop the stop has sent the interrupt already.
  if (!process->groupGone()) record->interrupt();

  // Report and status change under one hold of procMu, so that no start
  // procedure can launch a child between the check and the "stopped".
  bool gone;
  std::optional<RestartPolicy::Restart> restart;
  {
    MutexLock lock(procMu);
    const bool ours = !serverProc || serverProc == record;
    record->endReported = true;
    gone = process->groupGone();
    if (gone && serverProc == record) serverProc.reset();
    slotChanged();
    const ServiceStatus after = ours ? ServiceStatus::Stopped : ports_.status.getStatus();
    logEvent(ports_.log, ports_.events,
             exit.success ? std::string("Server stopped") : "Server exited with error: " + exit.description,
             endEventKind(record->stopRequested, exit.success), after, record->pid(), exit.description,
             record->unanswering);
    // A child stopped for its silence ends in failure, whatever its status,
    // and its stop was not the operator's.
    const bool failed = !exit.success || record->unanswering;
    const bool byOperator = record->stopRequested && !record->unanswering;
    if (record->configLaunch != 0 && ports_.configHistory.launchEnded(record->configLaunch, failed, byOperator))
      logEvent(ports_.log, ports_.events, "Server failed with a configuration changed since it last ran well",
               SupervisionEvent::Kind::ConfigFailed, after, record->pid(), exit.description);
    if (ours) applyStatusEvent(ports_.status, StatusEvent::ChildEnded);
    // Not restarted when the slot holds another child already, nor while the
    // manager ends (the policy knows that too, once its end() has run).
    restart = policy_.childEnded(record->launch, {exit.description, platform::nowSeconds()},
                                 failed && ours && !shuttingDown.load());
    if (restart) {
      logEvent(ports_.log, ports_.events,
               "Restarting automatically in " + std::to_string(restart->delay.count() / 1000) + " s (attempt " +
                   std::to_string(restart->attempt) + ")",
               SupervisionEvent::Kind::Restarting, after, record->pid(), exit.description, record->unanswering);
    }
  }

  // The slot stays taken until the whole group is gone, so that a start
  // waits for the leftovers instead of running beside them. A group that
  // outlives even the kill stays there for the next start or stop.
  if (!gone && endGroup(*record)) {
    gone = true;
    MutexLock lock(procMu);
    if (serverProc == record) serverProc.reset();
  }
  // The sampler takes its closing sample now; a group that outlived even
  // the kill is sampled on until the sampler reads it empty.
  if (gone) resources_.endLaunch(record->resourceLaunch);
  // A restart beside the leftovers would break the one-group rule; the
  // start procedure refuses it and says so.
  if (restart) restartWhenDue(*restart);
}

// The program to launch, or "" after logging that there is none.
std::string Supervisor::findProgram() {
  const std::string exe = platform::joinPath(ports_.baseDir, "garrowin.exe");
  if (platform::queryFile(exe) != platform::FileState::Missing) return exe;
  const std::string bare = platform::joinPath(ports_.baseDir, "garrowin");
  if (platform::queryFile(bare) != platform::FileState::Missing) return bare;
  logEvent(ports_.log, ports_.events, "ERROR: Server binary not found at " + bare, SupervisionEvent::Kind::Crashed,
           ServiceStatus::Error);
  return "";
}

namespace {

const char* spawnFailurePrefix(platform::SpawnStage stage) {
  switch (stage) {
    case platform::SpawnStage::StdoutPipe: return "ERROR: Failed to create stdout pipe: ";
    case platform::SpawnStage::StderrPipe: return "ERROR: Failed to create stderr pipe: ";
    case platform::SpawnStage::Launch: break;
  }
  return "ERROR: Failed to start server: ";
}

}  // namespace

// A launched child whose readers or monitor could not all be started: left
// alone it would fill its pipes or end unnoticed, so it is ended at once.
// The caller holds procMu.
void Supervisor::abandonChild(const std::shared_ptr<ChildRecord>& record, const std::string& error) {
  // Not the configuration's doing.
  if (record->configLaunch != 0) ports_.configHistory.launchEnded(record->configLaunch, false, false);
  webProbe_.end(record->webProbe);
  record->process->killGroup();
  record->process->reap();
  record->noteExited();
  record->endReported = true;
  if (endGroup(*record)) serverProc.reset();
  // No sampler was started for it.
  resources_.endLaunch(record->resourceLaunch);
  slotChanged();
  logEvent(ports_.log, ports_.events, "ERROR: Failed to start a background task: " + error,
           SupervisionEvent::Kind::Crashed, ServiceStatus::Error, record->pid());
  applyStatusEvent(ports_.status, StatusEvent::LaunchAbandoned);
}

// The start procedure's body; the caller holds procMu. True when it
// launched a child.
bool Supervisor::startLocked() {
  if (shuttingDown.load()) return false;

  const std::shared_ptr<ChildRecord> last = serverProc;
  if (last && last->live()) {
    ports_.log.appendLog("Server already running (PID: " + std::to_string(last->pid()) + ")");
    applyStatusEvent(ports_.status, StatusEvent::FoundRunning);
    return false;
  }
  // The last child has exited; what is left of its group ends first.
  if (last && last->process && !endGroup(*last)) {
    logEvent(ports_.log, ports_.events, "ERROR: Processes of the last server run are still running",
             SupervisionEvent::Kind::Crashed, ServiceStatus::Error);
    applyStatusEvent(ports_.status, StatusEvent::StartFailed);
    return false;
  }

  const std::string program = findProgram();
  if (program.empty()) {
    applyStatusEvent(ports_.status, StatusEvent::StartFailed);
    return false;
  }

  auto record = std::make_shared<ChildRecord>();
  record->program = program;
  record->args = {"--config", ports_.configPath};
  serverProc = record;

  // The text the server is about to read, for the configuration history;
  // a file that cannot be read leaves the launch untracked.
  const platform::FileRead config = platform::readWholeFile(ports_.configPath);
  platform::SpawnResult spawned = platform::spawnProcess(record->program, record->args);
  if (!spawned.status.ok()) {
    logEvent(ports_.log, ports_.events, spawnFailurePrefix(spawned.failedAt) + spawned.status.message(),
             SupervisionEvent::Kind::Crashed, ServiceStatus::Error);
    applyStatusEvent(ports_.status, StatusEvent::StartFailed);
    return false;
  }
  record->process = spawned.process;
  slotChanged();
  record->launch = policy_.noteLaunch(platform::nowSeconds());
  record->webProbe = webProbe_.begin(record->pid());
  record->resourceLaunch = resources_.beginLaunch();
  if (config.status.ok() || config.status.notFound())
    record->configLaunch =
        ports_.configHistory.launched(ConfigHistory::Text{config.status.notFound(), config.content});

  logEvent(ports_.log, ports_.events, "Server started (PID: " + std::to_string(record->pid()) + ")",
           SupervisionEvent::Kind::Started, ServiceStatus::Running, record->pid());
  applyStatusEvent(ports_.status, StatusEvent::Launched);

  const std::shared_ptr<platform::Process> child = record->process;
  const std::uint64_t launch = ports_.status.startDevModeLaunch();
  LogSink& log = ports_.log;
  StatusRecord& status = ports_.status;
  Status started = ports_.tasks.spawn(
      [&log, &status, child, launch] { readOutput(log, status, child, child->standardOutput(), launch); });
  if (started.ok()) {
    started = ports_.tasks.spawn(
        [&log, &status, child, launch] { readOutput(log, status, child, child->standardError(), launch); });
  }
  if (started.ok()) {
    started = ports_.tasks.spawn([this, record] { guarded([&] { monitorChild(record); }); });
  }
  if (!started.ok()) {
    abandonChild(record, started.message());
    return false;
  }
  // Without its prober the child runs unwatched, as before probes existed.
  const std::uint64_t probeLaunch = record->webProbe;
  if (const Status probing = ports_.tasks.spawn([this, probeLaunch] { webProbe_.run(probeLaunch); });
      !probing.ok()) {
    webProbe_.end(probeLaunch);
    ports_.log.appendLog("ERROR: Failed to start a background task: " + probing.message());
  }
  startSampler(record);
  return true;
}

// The group's figures are worth a thread but not the launch: without one
// the child runs on unsampled.
void Supervisor::startSampler(const std::shared_ptr<ChildRecord>& record) {
  const std::shared_ptr<platform::Process> child = record->process;
  const std::uint64_t launch = record->resourceLaunch;
  ResourceMonitor& monitor = resources_;
  const Status started = ports_.tasks.spawn([&monitor, child, launch] {
    monitor.run(launch, [&child](platform::GroupUsage& usage) {
      // Read before the sample: a group found empty after the leader's reap
      // stays empty, since nothing can join a group that has no member.
      const bool reaped = child->reaped();
      if (!platform::sampleGroup(*child, usage).ok()) return ResourceMonitor::Reading::Failed;
      return reaped && usage.processes == 0 ? ResourceMonitor::Reading::Gone : ResourceMonitor::Reading::Live;
    });
  });
  if (!started.ok()) resources_.abandonLaunch(launch);
}

// The stop procedure's body; the caller holds procMu.
void Supervisor::stopLocked() {
  const std::shared_ptr<ChildRecord> record = serverProc;
  if (record && record->process) {
    record->stopRequested = true;
    webProbe_.end(record->webProbe);
    bool cut;
    {
      MutexLock lock(graceMu);
      graceChild = record;
      cut = forceKill;
    }
    if (cut) record->cutGracePeriod();

    // A child whose end the monitor has told already leaves only what is
    // left of its group to wait for.
    bool exited = true;
    if (!record->endReported) {
      const auto deadline = record->interrupt() + kGracePeriod;
      if (record->waitGracePeriod(deadline) == ChildRecord::GraceOutcome::Exited) {
        ports_.log.appendLog("Server stopped gracefully");
      } else {
        record->process->killGroup();
        ports_.log.appendLog("Server force killed");
        exited = record->waitExited(kKillSettle);
      }
    }
    // The rest of the group gets what is left of the same grace period.
    const bool gone = exited && endGroup(*record);
    {
      MutexLock lock(graceMu);
      graceChild.reset();
    }
    // A group that survived even the kill stays in the slot: its monitor,
    // or the next start or stop, clears it when it finally goes, and no
    // start may launch beside it.
    if (gone) serverProc.reset();
    slotChanged();
  }
  applyStatusEvent(ports_.status, StatusEvent::StopFinished);
}

void Supervisor::start() {
  guarded([&] {
    MutexLock lock(procMu);
    startLocked();
  });
}

void Supervisor::stop() {
  guarded([&] {
    MutexLock lock(procMu);
    stopLocked();
  });
}

void Supervisor::restart() {
  stop();
  std::this_thread::sleep_for(kRestartPause);
  if (shuttingDown.load()) return;
  applyStatusEvent(ports_.status, StatusEvent::StartBegins);
  start();
}

void Supervisor::shutdown() {
  // Set before procMu is taken: every start procedure that runs after this
  // one's stop sees it and launches nothing.
  shuttingDown.store(true);
  policy_.end();
  stop();
  resources_.shutdown();
}

void Supervisor::forceKillNow() {
  std::shared_ptr<ChildRecord> waiting;
  {
    MutexLock lock(graceMu);
    forceKill = true;
    waiting = graceChild;
  }
  if (waiting) waiting->cutGracePeriod();
}

namespace {

int shownPid(const std::shared_ptr<ChildRecord>& slot) { return slot && !slot->endReported ? slot->pid() : 0; }

}  // namespace

int Supervisor::reportedChildPid() {
  MutexLock lock(procMu);
  return shownPid(serverProc);
}

void Supervisor::slotChanged() {
  shownPid_.store(shownPid(serverProc));
  ports_.status.changes().notify();
}

Status Supervisor::runInBackground(void (Supervisor::*procedure)()) {
  return ports_.tasks.spawn([this, procedure] { (this->*procedure)(); });
}

// The request was not carried out: the failure is logged, and the status the
// request set (if any) goes back to what it was unless a procedure changed it since.
Supervisor::Reply Supervisor::noTask(const Status& failed, ServiceStatus requested,
                                     std::optional<ServiceStatus> before) {
  ports_.log.appendLog("ERROR: Failed to start a background task: " + failed.message());
  if (before) undoStatusRequest(ports_.status, requested, *before);
  return {Answer::NoTask, failed.message()};
}

Supervisor::Reply Supervisor::requestStart() {
  // Checked and set under one hold, so of two simultaneous starts one wins.
  const std::optional<ServiceStatus> before = applyStatusEvent(ports_.status, StatusEvent::StartRequested);
  if (!before) return {Answer::AlreadyRunning, {}};
  policy_.operatorRequest();
  ports_.log.appendLog(kStartingLine);
  if (const Status started = runInBackground(&Supervisor::start); !started.ok())
    return noTask(started, ServiceStatus::Starting, before);
  return {};
}

Supervisor::Reply Supervisor::requestStop() {
  std::optional<ServiceStatus> before = applyStatusEvent(ports_.status, StatusEvent::StopRequested);
  if (before) {
    policy_.operatorRequest();
  } else if (policy_.cancelPendingRestart()) {
    // No child while an automatic restart waits, but the stop cancels it;
    // the stop procedure still runs, so a launch already under way is
    // stopped as well.
    applyStatusEvent(ports_.status, StatusEvent::StopOfWaitingRestart);
    before = ServiceStatus::Stopped;
  } else {
    return {Answer::NotRunning, {}};
  }
  ports_.log.appendLog("Stopping server...");
  if (const Status started = runInBackground(&Supervisor::stop); !started.ok())
    return noTask(started, ServiceStatus::Stopping, before);
  return {};
}

Supervisor::Reply Supervisor::requestRestart() {
  policy_.operatorRequest();
  ports_.log.appendLog("Restarting server...");
  // The status was not changed: nothing to put back.
  if (const Status started = runInBackground(&Supervisor::restart); !started.ok())
    return noTask(started, ServiceStatus::Starting, std::nullopt);
  return {};
}

}  // namespace garrowin
