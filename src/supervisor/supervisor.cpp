#include "supervisor/supervisor.h"

#include <chrono>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "supervisor/child_record.h"
#include "supervisor/output_reader.h"

namespace garrowin {
namespace {

constexpr std::chrono::milliseconds kRestartPause{1000};

constexpr const char* kStartingLine = "Starting Garrowin server...";

// The server's group ends as a service manager ends a control group.
const EndPolicy kServerEnd = EndPolicy::interruptThenKill();

}  // namespace

// An exception ends the procedure it left, nothing more: it is logged and
// the status says "error" rather than staying "starting" or "stopping". The
// unwinding has let procMu go; the move takes it again, as every phase move
// is made under it.
template <class Procedure>
void Supervisor::runProcedure(Procedure&& procedure) noexcept {
  try {
    procedure();
    return;
  } catch (const std::exception& e) {
    try {
      deps_.log.appendLog(std::string("ERROR: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  try {
    MutexLock lock(state_.procMu);
    movePhase(PhaseEvent::ProcedureFailed);
  } catch (...) {
  }
}

// A procedure's move that its row does not allow from the phase found is
// the supervisor's own fault, never a wrong status left silently: it is
// logged, and the status says "error" (a move that is allowed from any phase).
void Supervisor::movePhase(PhaseEvent event) {
  const std::optional<ChildPhase> before = StatusMachine::apply(deps_.status, event);
  if (before) return;
  std::string line = "ERROR: Supervision status: ";
  line += eventText(event);
  line += " refused from phase ";
  line += phaseText(deps_.status.phase());
  deps_.log.appendLog(line);
  (void)StatusMachine::apply(deps_.status, PhaseEvent::ProcedureFailed);
}

Supervisor::Supervisor(Dependencies deps)
    : deps_(std::move(deps)),
      policy_(state_.policy, deps_.clock, deps_.status.changes()),
      webProbe_(deps_.log, deps_.clock, deps_.status.changes(), deps_.serverPort,
                [this](const Launch& launch) { restartUnanswering(launch); }, deps_.events) {
  // The watchers whose work ends the launch for the user come first: the
  // probe and the sampler stand down before the history's and the policy's lines.
  for (LaunchSubscriber* watcher :
       std::initializer_list<LaunchSubscriber*>{&probeWatch_, &samplerWatch_, &historyWatch_, &policyWatch_})
    launchEvents_.subscribe(*watcher);
}

// The web probe's report of a child that answered since its launch and has
// then been silent for 30 s, on the prober's thread. With the switch on it
// is stopped as by the operator's stop, and its monitor restarts it as a
// failed child: the same back-off, the same count, never beside it.
void Supervisor::restartUnanswering(const Launch& launch) {
  runProcedure([&] {
    MutexLock lock(state_.procMu);
    const std::shared_ptr<ChildRecord> record = state_.slot.serverProc;
    // The child may have ended, or been stopped or replaced, while this
    // waited for procMu.
    if (state_.shuttingDown.load() || !record || record->launch.number != launch.number || record->endReported) return;
    if (!policy_.snapshot().keepRunning) return;
    deps_.log.appendWarning("Server not answering for " + std::to_string(WebUiJudge::kSilenceLimit.count()) +
                            " s: restarting");
    record->stopCause = ChildRecord::StopCause::Silence;
    deps_.log.appendAction(actionLine(kServiceActor, "restart (web interface not answering)"));
    // Marked as the operator's stop is, and refused as it is when the
    // status no longer says running; the stop runs either way.
    (void)StatusMachine::request(deps_.status, RequestEvent::StopRequested);
    stopLocked();
  });
}

// A restart of the keep-running policy, on the monitor's thread once the
// last child's group is gone: it waits out the back-off unless cancelled,
// then starts as a start request would, with the same lines.
void Supervisor::restartWhenDue(std::uint64_t restart) {
  if (!policy_.waitForRestart(restart)) return;
  MutexLock lock(state_.procMu);
  // A stop or start request may have come while this waited for procMu.
  if (!policy_.beginRestart(restart)) return;
  // Finished however the start ends, so the restart never stays pending.
  struct Finish {
    RestartPolicy& policy;
    std::uint64_t id;
    bool launched = false;
    ~Finish() { policy.finishRestart(id, launched); }
  } finish{policy_, restart};
  deps_.log.appendLog(kStartingLine);
  deps_.log.appendAction(actionLine(kServiceActor, "start (keep running)"));
  finish.launched = startLocked(kServiceActor);
}

// On the exit's waiter (watchRun), once the child is reaped: reports how it
// ended, then sees what is left of its group end; one line from the reap to
// the restart. The reap came first and without procMu, because a stop
// procedure holding procMu waits for it.
void Supervisor::monitorChild(const std::shared_ptr<ChildRecord>& record, const platform::ExitStatus& exit) {
  const std::shared_ptr<platform::Process>& process = record->process;
  // The rest of the group hears of the end now, not once the report below
  // gets procMu; during a stop the stop has sent the interrupt already.
  if (!process->groupGone()) record->interrupt();

  // Report and status change under one hold of procMu, so that no start
  // procedure can launch a child between the check and the "stopped".
  LaunchEnd end;
  std::optional<std::uint64_t> restart;
  {
    MutexLock lock(state_.procMu);
    const bool ours = !state_.slot.serverProc || state_.slot.serverProc == record;
    end.launch = record->launch;
    end.pid = record->pid();
    end.exit = exit.description;
    end.at = deps_.clock.epochSeconds();
    // A child stopped for its silence ends in failure, whatever its status,
    // and its stop was not the operator's.
    end.afterHang = record->stoppedForSilence();
    end.failed = !exit.success || end.afterHang;
    end.byOperator = record->stopCause == ChildRecord::StopCause::Operator;
    // Not restarted when the slot holds another child already, nor while the
    // manager ends (the policy knows that too, once its end() has run).
    end.restartable = end.failed && ours && !state_.shuttingDown.load();
    end.groupGone = process->groupGone();
    record->endReported = true;
    if (end.groupGone) {
      groupEnded(record);
    } else {
      slotChanged();
    }
    // The status moves before the line that tells of the end: whoever has
    // read the line finds the status moved too.
    if (ours) movePhase(PhaseEvent::ChildEnded);
    end.status = ours ? ServiceStatus::Stopped : deps_.status.getStatus();
    const SupervisionEvent::Kind endKind = endEventKind(record->stopAsked(), exit.success);
    // A failure of its own is a warning; the end a stop asked for is not.
    const std::string line = exit.success ? "Server stopped" : "Server exited with error: " + exit.description;
    end.actor = record->stopAsked() ? record->stopActor : std::string(kServiceActor);
    if (exit.success || record->stopAsked()) {
      logEvent(deps_.log, deps_.events, line, endKind, end.status, end.pid, end.exit, end.afterHang, end.actor);
    } else {
      logWarningEvent(deps_.log, deps_.events, line, endKind, end.status, end.pid, end.exit, end.afterHang);
    }
    launchEvents_.ended(end);
    restart = policy_.restartAfter(end.launch);
  }

  // The slot stays taken until the whole group is gone, so that a start
  // waits for the leftovers instead of running beside them. A group that
  // outlives even the kill stays there for the next start or stop, and is
  // sampled on until the sampler reads it empty.
  if (!end.groupGone && endGroup(*record, kServerEnd).gone) {
    MutexLock lock(state_.procMu);
    groupEnded(record);
  }
  // A restart beside the leftovers would break the one-group rule; the
  // start procedure refuses it and says so.
  if (restart) restartWhenDue(*restart);
}

// The slot is free, when it still holds this child.
void Supervisor::groupEnded(const std::shared_ptr<ChildRecord>& record) {
  if (state_.slot.serverProc == record) state_.slot.serverProc.reset();
  launchEvents_.groupGone(record->launch);
  slotChanged();
}

// The program to launch: "garrowin.exe", else "garrowin", beside the manager.
Result<std::string> Supervisor::findProgram() {
  const std::string exe = platform::joinPath(deps_.baseDir, "garrowin.exe");
  if (platform::queryFile(exe) != platform::FileState::Missing) return exe;
  const std::string bare = platform::joinPath(deps_.baseDir, "garrowin");
  if (platform::queryFile(bare) != platform::FileState::Missing) return bare;
  return Status::error(Status::Code::NotFound, "Server binary not found at " + bare);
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
  record->process->killGroup();
  record->process->reap();
  record->noteExited();
  record->endReported = true;
  LaunchEnd end;
  end.launch = record->launch;
  end.pid = record->pid();
  end.at = deps_.clock.epochSeconds();
  end.abandoned = true;  // not the configuration's doing, and never restarted
  end.status = ServiceStatus::Error;
  end.groupGone = endGroup(*record, kServerEnd).gone;
  if (end.groupGone) {
    groupEnded(record);
  } else {
    slotChanged();
  }
  launchEvents_.ended(end);
  logEvent(deps_.log, deps_.events, "ERROR: Failed to start a background task: " + error,
           SupervisionEvent::Kind::Crashed, ServiceStatus::Error, record->pid(), "", false, record->launch.actor);
  movePhase(PhaseEvent::LaunchAbandoned);
}

// The start procedure's body; the caller holds procMu. True when it
// launched a child.
bool Supervisor::startLocked(const Actor& actor) {
  if (state_.shuttingDown.load()) return false;
  movePhase(PhaseEvent::StartBegins);
  // The next holder of procMu never finds a start half done.
  try {
    return launchLocked(actor);
  } catch (...) {
    movePhase(PhaseEvent::ProcedureFailed);
    throw;
  }
}

// The start from its first look at the slot to its outcome, each path ending
// in one of the start's outcome moves.
bool Supervisor::launchLocked(const Actor& actor) {
  const std::shared_ptr<ChildRecord> last = state_.slot.serverProc;
  if (last && last->live()) {
    deps_.log.appendLog("Server already running (PID: " + std::to_string(last->pid()) + ")");
    movePhase(PhaseEvent::FoundRunning);
    return false;
  }
  // The last child has exited; what is left of its group ends first.
  if (last && last->process && !endGroup(*last, kServerEnd).gone) {
    logEvent(deps_.log, deps_.events, "ERROR: Processes of the last server run are still running",
             SupervisionEvent::Kind::Crashed, ServiceStatus::Error, 0, "", false, actor.name());
    movePhase(PhaseEvent::StartFailed);
    return false;
  }

  const Result<std::string> program = findProgram();
  if (!program.ok()) {
    logEvent(deps_.log, deps_.events, "ERROR: " + program.status().message(), SupervisionEvent::Kind::Crashed,
             ServiceStatus::Error, 0, "", false, actor.name());
    movePhase(PhaseEvent::StartFailed);
    return false;
  }

  auto record = std::make_shared<ChildRecord>(deps_.clock);
  record->program = program.value();
  record->args = {"--config", deps_.configPath};
  state_.slot.serverProc = record;

  const platform::SpawnResult spawned = platform::spawnProcess(record->program, record->args);
  if (!spawned.ok()) {
    logEvent(deps_.log, deps_.events, spawnFailurePrefix(spawned.failedAt()) + spawned.status().message(),
             SupervisionEvent::Kind::Crashed, ServiceStatus::Error, 0, "", false, actor.name());
    movePhase(PhaseEvent::StartFailed);
    return false;
  }
  record->process = spawned.value();
  // The text the server is about to read, for the configuration history:
  // read right after the exec, not before the spawn, so that the launch does
  // not wait for it (a save that lands before the server's own read is
  // missed either way; the time for one is shorter now). A file that cannot
  // be read leaves the launch untracked.
  const Result<std::string> config = platform::readWholeFile(deps_.configPath);
  slotChanged();
  Launch next = policy_.noteLaunch(state_.slot.launch.number + 1, deps_.clock.epochSeconds());
  next.actor = actor.name();
  const Launch launch = record->launch = state_.slot.launch = next;

  // The status moves before the line that tells of the start, as it does
  // before the line of an end: whoever has read the line finds it running.
  movePhase(PhaseEvent::Launched);
  logEvent(deps_.log, deps_.events, "Server started (PID: " + std::to_string(record->pid()) + ")",
           SupervisionEvent::Kind::Started, ServiceStatus::Running, record->pid(), "", false, launch.actor);

  StatusMachine::beginDevMode(deps_.status, launch);
  return watchLocked(record, ConfigHistory::Text::fromRead(config));
}

// The readers, the monitor and the launch's watchers for the slot's new
// (or adopted) child; true when all of them run.
bool Supervisor::watchLocked(const std::shared_ptr<ChildRecord>& record,
                             const std::optional<ConfigHistory::Text>& config) {
  const std::shared_ptr<platform::Process> child = record->process;
  const Launch launch = record->launch;
  LogSink& log = deps_.log;
  StatusRecord& status = deps_.status;
  TaskGroup& tasks = deps_.tasks;
  const Status started = watchRun(
      record, [&tasks](std::function<void()> work) { return tasks.spawn(std::move(work)); },
      [&log, &status, child, launch](platform::OutputStream& stream) { readOutput(log, status, child, stream, launch); },
      [this, record](const platform::ExitStatus& exit) { runProcedure([&] { monitorChild(record, exit); }); });
  launchEvents_.started({launch, record->pid(), child, config, started.ok(), launch.actor});
  if (!started.ok()) {
    abandonChild(record, started.message());
    return false;
  }
  return true;
}

// The stop procedure's body; the caller holds procMu.
void Supervisor::stopLocked(const Actor& actor) {
  const std::shared_ptr<ChildRecord> record = state_.slot.serverProc;
  if (record && record->process) {
    const bool firstAsked = !record->stopAsked();
    if (firstAsked) record->stopCause = ChildRecord::StopCause::Operator;
    launchEvents_.stopping(record->launch);
    bool cut;
    {
      MutexLock lock(state_.graceMu);
      state_.grace.child = record;
      cut = state_.grace.forceKill;
    }
    if (cut) record->cutGracePeriod();

    // A child whose end the monitor has told already leaves only what is
    // left of its group to wait for; the rest of the group gets what is
    // left of the same grace period.
    const bool gone = record->endReported ? endGroup(*record, kServerEnd).gone
                                          : endRun(*record, kServerEnd, [this](bool exitedInTime) {
                                              if (exitedInTime) {
                                                deps_.log.appendLog("Server stopped gracefully");
                                              } else {
                                                deps_.log.appendWarning("Server force killed");
                                              }
                                            }).gone;
    // Named once the interrupt is on its way; whoever reads it holds procMu.
    if (firstAsked) record->stopActor = actor.name();
    {
      MutexLock lock(state_.graceMu);
      state_.grace.child.reset();
    }
    // A group that survived even the kill stays in the slot: its monitor,
    // or the next start or stop, clears it when it finally goes, and no
    // start may launch beside it.
    if (gone) {
      groupEnded(record);
    } else {
      slotChanged();
    }
  }
  movePhase(PhaseEvent::StopFinished);
}

void Supervisor::start(const Actor& actor) {
  runProcedure([&] {
    MutexLock lock(state_.procMu);
    startLocked(actor);
  });
}

void Supervisor::stop(const Actor& actor) {
  runProcedure([&] {
    MutexLock lock(state_.procMu);
    stopLocked(actor);
  });
}

void Supervisor::restart(const Actor& actor) {
  stop(actor);
  policy_.pauseUnlessEnded(kRestartPause);
  if (state_.shuttingDown.load()) return;
  start(actor);
}

void Supervisor::shutdown() {
  // Set before procMu is taken: every start procedure that runs after this
  // one's stop sees it and launches nothing.
  state_.shuttingDown.store(true);
  policy_.end();
  deps_.log.appendAction(actionLine(kServiceActor, "stop (the manager ends)"));
  stop(kServiceActor);
  resources_.shutdown();
}

void Supervisor::forceKillNow() {
  std::shared_ptr<ChildRecord> waiting;
  {
    MutexLock lock(state_.graceMu);
    state_.grace.forceKill = true;
    waiting = state_.grace.child;
  }
  if (waiting) waiting->cutGracePeriod();
}

namespace {

int pidToShow(const std::shared_ptr<ChildRecord>& slot) { return slot && !slot->endReported ? slot->pid() : 0; }

}  // namespace

Supervisor::Shown Supervisor::shown() {
  MutexLock lock(state_.procMu);
  return {deps_.status.getStatus(), pidToShow(state_.slot.serverProc)};
}

SupervisionImage Supervisor::image() {
  MutexLock lock(state_.procMu);
  return imageLocked();
}

SupervisionImage Supervisor::imageLocked() {
  SupervisionImage image;
  image.status = state_.status.parts();
  image.launch = state_.slot.launch;
  if (const std::shared_ptr<ChildRecord> r = state_.slot.serverProc) {
    image.serverProc =
        SupervisionImage::Child{r->pid(),     r->program,       r->args,    r->launch,
                                r->stopCause, r->endReported, r->notes(), r->stopActor};
  }
  image.publishedPid = state_.publishedPid.load();
  {
    MutexLock grace(state_.graceMu);
    image.inGracePeriod = state_.grace.child != nullptr;
    image.forceKill = state_.grace.forceKill;
  }
  image.shuttingDown = state_.shuttingDown.load();
  image.policy = policy_.facts();
  return image;
}

void Supervisor::slotChanged() {
  state_.publishedPid.store(pidToShow(state_.slot.serverProc));
  deps_.status.changes().notify();
}

Status Supervisor::runInBackground(void (Supervisor::*procedure)(const Actor&), const Actor& actor) {
  // Counted from the request on, so that a swap sees it before its task runs.
  ++underWay_;
  const Status started = deps_.tasks.spawn([this, procedure, actor] {
    (this->*procedure)(actor);
    --underWay_;
  });
  if (!started.ok()) --underWay_;
  return started;
}

Status Supervisor::swapRefusalLocked() {
  if (underWay_.load() > 0) return Status::failed("a start, stop or restart is under way");
  if (state_.shuttingDown.load()) return Status::failed("the manager is ending");
  {
    MutexLock grace(state_.graceMu);
    if (state_.grace.child) return Status::failed("a stop is under way");
  }
  const std::shared_ptr<ChildRecord> record = state_.slot.serverProc;
  if (record && record->endReported)
    return Status::failed("what is left of the last server's process group is still ending");
  if (record && record->process && record->process->reaped())
    return Status::failed("the server has exited and its end is being reported");
  return Status();
}

Status Supervisor::swapAllowed() {
  // A request's procedure may hold procMu for a whole grace period.
  if (underWay_.load() > 0) return Status::failed("a start, stop or restart is under way");
  MutexLock lock(state_.procMu);
  return swapRefusalLocked();
}

Status Supervisor::holdForSwap(const std::function<void(const Handover&)>& whileHeld) {
  if (underWay_.load() > 0) return Status::failed("a start, stop or restart is under way");
  MutexLock lock(state_.procMu);
  if (const Status refused = swapRefusalLocked(); !refused.ok()) return refused;
  Handover handover;
  const std::shared_ptr<ChildRecord> record = state_.slot.serverProc;
  std::shared_ptr<platform::Process> held;
  if (record && record->process) {
    Result<platform::ChildHandover> child = record->process->hold(std::chrono::seconds(2));
    // Reaped before the hold took: its monitor reports the end.
    if (!child.ok()) return child.status();
    handover.child = std::move(child.value());
    held = record->process;
  }
  handover.image = imageLocked();
  handover.resources = resources_.history();
  whileHeld(handover);
  if (held) held->release();
  return Status();
}

Status Supervisor::adopt(const Handover& handover) {
  const SupervisionImage& image = handover.image;
  const std::optional<platform::ChildHandover>& child = handover.child;
  MutexLock lock(state_.procMu);
  resources_.carry(handover.resources);
  StatusMachine::restore(deps_.status, image.status);
  {
    MutexLock policy(state_.policy.mu);
    state_.policy.facts = image.policy;
  }
  state_.slot.launch = image.launch;
  if (image.serverProc && child) {
    auto record = std::make_shared<ChildRecord>(deps_.clock);
    record->program = image.serverProc->program;
    record->args = image.serverProc->args;
    record->launch = image.serverProc->launch;
    record->stopCause = image.serverProc->stopCause;
    record->stopActor = image.serverProc->stopActor;
    record->process = platform::adoptProcess(*child);
    if (!record->process) return Status::failed("the server's process could not be taken over");
    state_.slot.serverProc = record;
    slotChanged();
    // The launch's text is not carried: the history is not told of it again.
    watchLocked(record, std::nullopt);
  }
  if (image.policy.pending && image.policy.pending->stage == RestartFacts::Pending::Stage::Waiting) {
    const std::uint64_t id = image.policy.pending->id;
    if (const Status started = deps_.tasks.spawn([this, id] { runProcedure([&] { restartWhenDue(id); }); });
        !started.ok())
      deps_.log.appendLog("ERROR: Failed to start a background task: " + started.message());
  }
  // A request the last image marked but did not carry out.
  if (image.status.request == PendingRequest::Stop) {
    (void)runInBackground(&Supervisor::stop, kServiceActor);
  } else if (image.status.request == PendingRequest::Start) {
    (void)runInBackground(&Supervisor::start, kServiceActor);
  }
  return Status();
}

// The request was not carried out: the failure is logged, and the mark the
// request set (if any) gives way to the one it replaced unless a procedure
// has moved the status since.
Status Supervisor::noTask(const Status& failed, std::optional<Marked> marked) {
  deps_.log.appendLog("ERROR: Failed to start a background task: " + failed.message());
  if (marked) StatusMachine::undo(deps_.status, marked->event, marked->before);
  return failed;
}

Result<Supervisor::Answer> Supervisor::requestStart(const Actor& actor) {
  // Checked and set under one hold, so of two simultaneous starts one wins.
  const std::optional<PendingRequest> before = StatusMachine::request(deps_.status, RequestEvent::StartRequested);
  if (!before) return Answer::AlreadyRunning;
  policy_.operatorRequest();
  deps_.log.appendLog(kStartingLine);
  if (const Status started = runInBackground(&Supervisor::start, actor); !started.ok())
    return noTask(started, Marked{RequestEvent::StartRequested, *before});
  // The spawner's wake-up overlaps the task's and the launch's preparations,
  // which take longer; woken after the task, so that the task, on the
  // launch's path, is not held back by it.
  platform::expectSpawn();
  deps_.log.appendAction(actionLine(actor.name(), "start"));
  return Answer::Accepted;
}

Result<Supervisor::Answer> Supervisor::requestStop(const Actor& actor) {
  RequestEvent event = RequestEvent::StopRequested;
  std::optional<PendingRequest> before = StatusMachine::request(deps_.status, event);
  if (before) {
    policy_.operatorRequest();
  } else if (policy_.cancelPendingRestart()) {
    // No child while an automatic restart waits, but the stop cancels it;
    // the stop procedure still runs, so a launch already under way is
    // stopped as well.
    event = RequestEvent::StopOfWaitingRestart;
    before = StatusMachine::request(deps_.status, event);
  } else {
    return Answer::NotRunning;
  }
  deps_.log.appendLog("Stopping server...");
  if (const Status started = runInBackground(&Supervisor::stop, actor); !started.ok())
    return noTask(started, before ? std::optional<Marked>(Marked{event, *before}) : std::nullopt);
  deps_.log.appendAction(actionLine(actor.name(), "stop"));
  return Answer::Accepted;
}

Result<Supervisor::Answer> Supervisor::requestRestart(const Actor& actor) {
  policy_.operatorRequest();
  deps_.log.appendLog("Restarting server...");
  // The status was not changed: nothing to put back.
  if (const Status started = runInBackground(&Supervisor::restart, actor); !started.ok())
    return noTask(started, std::nullopt);
  deps_.log.appendAction(actionLine(actor.name(), "restart"));
  return Answer::Accepted;
}

}  // namespace garrowin
