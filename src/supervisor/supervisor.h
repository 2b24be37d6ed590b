// The protection server's supervisor: the one owner of everything about the
// child. It holds the slot (serverProc) and procMu, the grace period and the
// forced kill, the shutdown flag and the keep-running policy; it reaches the
// rest of the manager only through the record's status and its log, and the
// task group, the configuration history and the event sink its assembly
// hands it (Dependencies). Nobody else takes procMu or reads the
// slot: the API asks the supervisor.
//
// The slot holds at most one live child: a start that finds one launches
// nothing, and a monitor reports "stopped" only while the slot is empty or
// still holds its own child. When a child ends, by a stop or by itself, what
// is left of its process group gets the interrupt, the rest of the 5-second
// grace period and then the kill; the slot is free only when the whole group
// is gone, and a start waits for that (holding procMu). With the keep-running
// switch on, a child that ends by itself with a failure is started again by
// its monitor after the back-off, with the start procedure's lines, unless
// an operator request, the switch or the shutdown cancels it first.
//
// While a child runs, its web interface is probed (web_probe.h). With the
// switch on, a child that answered since its launch and has then been
// silent for 30 s is stopped as by the operator's stop and, through its
// monitor, restarted as a failed child is: the same back-off and count.
//
// Each supervision event (manager/supervision_event.h) is told once to
// Dependencies::events, by the line that logs it (logEvent), under the same hold.
// A launch's start and end are each told once to its watchers, the probe,
// the sampler, the configuration history and the policy (launch_events.h),
// which the procedures never call by name.
//
// Every status change is a move of the status machine (manager/status_machine.h):
// the procedures move the child's phase, always under procMu, and the
// requests mark themselves over it without procMu.
// The procedures report their outcome only through log lines and the status;
// an exception in one ends that procedure: "ERROR: ..." and status "error".
//
// The whole state of the supervision, with its locks and who moves each
// part, is one SupervisionState (supervision_state.h), which the supervisor
// owns; the keep-running policy moves its part.
#pragma once
#include <atomic>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include "manager/config_history.h"
#include "manager/log_sink.h"
#include "manager/status_record.h"
#include "manager/supervision_event.h"
#include "manager/tasks.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/status.h"
#include "supervisor/launch_events.h"
#include "supervisor/launch_watchers.h"
#include "supervisor/resource_monitor.h"
#include "supervisor/restart_policy.h"
#include "manager/status_machine.h"
#include "supervisor/supervision_image.h"
#include "supervisor/supervision_state.h"
#include "supervisor/web_probe.h"

namespace garrowin {

struct ChildRecord;

class Supervisor {
 public:
  // What the supervisor needs of the rest of the manager; all of it must
  // outlive the supervisor.
  struct Dependencies {
    LogSink& log;
    StatusRecord& status;
    TaskGroup& tasks;
    ConfigHistory& configHistory;
    std::string configPath;  // the server's "--config" argument
    std::string baseDir;     // where the server is looked for ("" : by bare name)
    std::string serverPort;  // where its web interface answers ("" : not probed)
    platform::Clock& clock;  // every wait and stamp of the supervision: grace, settle, pauses, back-off, probe, sampler
    EventSink* events = nullptr;  // told each supervision event (null: none)
  };
  explicit Supervisor(Dependencies deps);
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The operator's requests, as the control endpoints make them: each checks
  // and moves the status, logs its line, hands its procedure to a background
  // task and answers at once; the outcome shows later in the status and the log.
  // A refusal is an answer; the one failure is a request whose task could
  // not be started (no thread): it is logged, the status is put back, and
  // the Status says why.
  enum class Answer {
    Accepted,
    AlreadyRunning,  // a start while running or starting
    NotRunning,      // a stop with nothing to stop
  };
  // `actor` is whose request it is (an account's name, or "service"): the
  // events of the start or stop it asks for name it, and the log's
  // consumers get an action line for it once it is accepted. Its name is
  // asked for once the procedure's task has been started.
  Result<Answer> requestStart(const Actor& actor = kServiceActor);
  Result<Answer> requestStop(const Actor& actor = kServiceActor);
  Result<Answer> requestRestart(const Actor& actor = kServiceActor);

  // The procedures, on the caller's thread.
  // Finds the protection server beside the manager, launches it with
  // "--config" and the configuration path, and starts its two output readers
  // and its monitor. Holds procMu throughout.
  void start(const Actor& actor = kServiceActor);
  // Interrupts the child's process group, waits up to 5 seconds from the
  // interrupt for the child's exit and then for the rest of the group,
  // otherwise kills the group; then status "stopped" and dev mode off (no
  // reader of that child can set it again). Holds procMu throughout.
  void stop(const Actor& actor = kServiceActor);
  // Stop, a 1-second pause on the clock holding nothing (over at once when
  // the manager ends), status "starting", start.
  void restart(const Actor& actor = kServiceActor);
  // For the manager's own end: no child may be launched from now on; a
  // running child is stopped as by stop().
  void shutdown();
  // During a shutdown's grace period: kill the child's group at once. Takes
  // no procMu (the stop holds it), so any thread may call it at any time.
  void forceKillNow();

  // The status and the process id of the child in the slot until its end
  // has been reported (0 when there is none), read together under procMu
  // once a running procedure is done (the status reply): never stale, and
  // the status is the one that procedure left, not the one from before it.
  struct Shown {
    ServiceStatus status;
    int pid;
  };
  Shown shown();
  // The same id without waiting: as published at the slot's last change,
  // which comes before the status move that goes with it. For event
  // streams, which must not wait out a stop's grace period to tell of it.
  int lastPublishedChildPid() const { return state_.publishedPid.load(); }

  // The whole state of the supervision as one value, read once a running
  // procedure is done (under procMu, then each part's own lock), to be
  // written out with writeImage (supervision_image.h).
  SupervisionImage image();

  // A swap of the manager's image (app/manager_swap.h) carries the
  // supervision over to the next image whole.
  struct Handover {
    SupervisionImage image;
    std::optional<platform::ChildHandover> child;  // the slot's live child
    ResourceHistory resources;                     // the newest launch's samples
  };
  // Holds the supervision still and calls `whileHeld` with its state: no
  // procedure runs, the child is not reaped and its readers are stopped
  // between reads (platform::Process::hold), from the image's reading until
  // `whileHeld` returns (the exec failed) or the process is replaced. Refused,
  // with the reason and nothing held, while a start, a stop or a restart
  // (its pause included) is under way, or while the end of the last child
  // is being reported or its group ended.
  Status holdForSwap(const std::function<void(const Handover&)>& whileHeld);
  // The same refusals, asked beforehand (the swap's request answers at once).
  Status swapAllowed();
  // Takes the supervision over from the last image, before anything is
  // served: the state as it was, the child (when it ran) watched again by
  // readers, a monitor, the probe and the sampler; a pending restart waits
  // again for its time, and a start or stop request marked but not carried
  // out is carried out now.
  Status adopt(const Handover& handover);

  // The keep-running switch, the launches, exits and restarts (its own lock).
  RestartPolicy& restartPolicy() { return policy_; }

  // What the probes say of the running child's web interface; unknown while
  // none runs. Any thread; takes only the probe's own lock.
  WebUiState webUi() const { return webProbe_.state(); }
  // The CPU and memory of the newest launch's group, a copy: one sample a
  // second while the group lives, the last 10 minutes, kept after its end
  // until the next launch. Any thread; takes only the monitor's own lock.
  ResourceHistory resources() const { return resources_.history(); }

 private:
  friend class SupervisorProbe;  // the tests' view of the slot and the grace period

  template <class Procedure>
  void runProcedure(Procedure&& procedure) noexcept;
  bool startLocked(const Actor& actor) GW_REQUIRES(state_.procMu);
  bool launchLocked(const Actor& actor) GW_REQUIRES(state_.procMu);
  void movePhase(PhaseEvent event) GW_REQUIRES(state_.procMu);
  void stopLocked(const Actor& actor = kServiceActor) GW_REQUIRES(state_.procMu);
  void monitorChild(const std::shared_ptr<ChildRecord>& record, const platform::ExitStatus& exit);
  void restartWhenDue(std::uint64_t restart);
  void restartUnanswering(const Launch& launch);
  void abandonChild(const std::shared_ptr<ChildRecord>& record, const std::string& error) GW_REQUIRES(state_.procMu);
  void groupEnded(const std::shared_ptr<ChildRecord>& record) GW_REQUIRES(state_.procMu);
  // Publishes the slot's pid for lastPublishedChildPid(); after each change
  // of the slot or of its record's end report.
  void slotChanged() GW_REQUIRES(state_.procMu);
  Result<std::string> findProgram();
  // Hands `procedure` to a background task.
  Status runInBackground(void (Supervisor::*procedure)(const Actor&), const Actor& actor);
  // A request's mark, and the mark it replaced.
  struct Marked {
    RequestEvent event;
    PendingRequest before;
  };
  Status noTask(const Status& failed, std::optional<Marked> marked);

  SupervisionImage imageLocked() GW_REQUIRES(state_.procMu);
  Status swapRefusalLocked() GW_REQUIRES(state_.procMu);
  bool watchLocked(const std::shared_ptr<ChildRecord>& record, const std::optional<ConfigHistory::Text>& config)
      GW_REQUIRES(state_.procMu);

  Dependencies deps_;
  SupervisionState state_{deps_.status};
  // Requests' procedures on their tasks (a restart's pause included).
  std::atomic<int> underWay_{0};
  RestartPolicy policy_;
  WebProbe webProbe_;
  ResourceMonitor resources_{deps_.clock, &deps_.status.changes()};
  // A launch's start and end, told to its watchers (launch_events.h).
  ProbeWatch probeWatch_{webProbe_, deps_.tasks, deps_.log};
  SamplerWatch samplerWatch_{resources_, deps_.tasks};
  HistoryWatch historyWatch_{deps_.configHistory, deps_.log, deps_.events};
  PolicyWatch policyWatch_{policy_, deps_.log, deps_.events};
  LaunchEvents launchEvents_;
};

}  // namespace garrowin
