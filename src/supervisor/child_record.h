// The child record held in the supervisor's slot (Supervisor::serverProc):
// the run of the protection server (child_run.h: the process, its exit
// notice, the interrupt, the grace period's cut, the waits on the
// supervisor's clock), what was launched and, once the launch succeeded,
// its Launch.
//
// The record is created by the start procedure and shared with the child's
// monitor. Its program, args, process and launch are written only by the
// start procedure under procMu, before the monitor exists, and are
// read-only afterwards; the rest of the run has the run's own lock, so the
// monitor can post the exit while a stop procedure holds procMu and waits
// for it.
#pragma once
#include <string>
#include <vector>

#include "manager/launch.h"
#include "supervisor/child_run.h"

namespace garrowin {

struct ChildRecord : ChildRun {
  // `clock` (the supervisor's) must outlive the record.
  explicit ChildRecord(platform::Clock& clock) : ChildRun(clock) {}

  std::string program;
  std::vector<std::string> args;
  // The launch, which the policy, the history, the probe, the sampler and
  // the readers are given (manager/launch.h); written with `process`.
  Launch launch;
  // Why a stop was asked of this child, set under procMu before its
  // interrupt and never changed back: an end from then on is the stop's
  // doing. Silence (its web interface stopped answering) is set first, by
  // the prober's procedure, and its end counts as a failure, not as the
  // operator's doing; any other stop (the operator's, a restart's, the
  // manager's end) is Operator. Guarded by procMu.
  enum class StopCause { None, Operator, Silence };
  StopCause stopCause = StopCause::None;
  // Whose stop it was (with stopCause): the operator's account, or "service".
  std::string stopActor = kServiceActor;
  bool stopAsked() const { return stopCause != StopCause::None; }
  bool stoppedForSilence() const { return stopCause == StopCause::Silence; }

  // Set by the monitor, under procMu, when it has logged how the child
  // ended. The record may stay in the slot after that while what is left
  // of the child's group ends; guarded by procMu. Independent of the stop's
  // cause: a stop may be asked before or after the end is reported.
  bool endReported = false;
};

}  // namespace garrowin
