// The child record held in the supervisor's slot (Supervisor::serverProc):
// what was launched and, once the launch succeeded, the running process and
// its Launch.
//
// The record is created by the start procedure and shared with the child's
// monitor. Its program, args and process are written only by the start
// procedure under procMu, before the monitor exists, and are read-only
// afterwards. The exit notice, the interrupt time and the grace period's
// cut have the record's own lock, so the monitor can post the exit while a
// stop procedure holds procMu and waits for it. That lock is a leaf: the
// record never holds it while it signals or looks at the process. Every
// time it reads and every wait it makes is on the supervisor's clock.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <vector>

#include "manager/launch.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/process.h"

namespace garrowin {

struct ChildRecord {
  using TimePoint = platform::Clock::TimePoint;
  // `clock` (the supervisor's) must outlive the record.
  explicit ChildRecord(platform::Clock& clock) : clock_(clock) {}
  ChildRecord(const ChildRecord&) = delete;
  ChildRecord& operator=(const ChildRecord&) = delete;

  platform::Clock& clock() const { return clock_; }

  std::string program;
  std::vector<std::string> args;
  std::shared_ptr<platform::Process> process;  // none when the launch failed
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

  // The child's process id; 0 when it was never launched.
  int pid() const { return process ? process->pid() : 0; }

  // True while a launched child has not been reaped yet.
  bool live() const;

  // Posted by the monitor once the child has been reaped.
  void noteExited();

  // The interrupt of the child's group, sent once: by a stop, or after the
  // child's own end to what is left of its group. Returns the time it was
  // first sent, from which the grace period runs.
  TimePoint interrupt();

  enum class GraceOutcome { Exited, Cut, TimedOut };
  // The stop's grace period: waits until `deadline` for the exit notice.
  // Returns at once when the child has already exited, and Cut when
  // cutGracePeriod() is called before the exit (or was called already).
  GraceOutcome waitGracePeriod(TimePoint deadline);
  // Waits up to `limit` for the exit notice; true once the child has exited.
  bool waitExited(std::chrono::milliseconds limit);
  // Ends the grace period early, now or at its start, for the child and for
  // what is left of its group.
  void cutGracePeriod();

  // What the record's lock guards, read together.
  struct Notes {
    bool exited = false;
    bool interrupted = false;
    TimePoint interruptedAt;
    bool cut = false;
    bool operator==(const Notes&) const = default;
  };
  Notes notes() const;

  // Waits until the child has been reaped and nothing is left of its group,
  // until `deadline`, or, when `cuttable`, until the grace period is cut.
  // True once the group is gone. No event tells that a group has emptied,
  // so it looks again after a pause that grows from 1 to 20 ms: real time
  // between two looks, bounded by what is left until the clock's deadline.
  bool waitGroupGone(TimePoint deadline, bool cuttable);

 private:
  // Waits on the clock until `done` or `deadline`; the caller holds mu_.
  template <class Done>
  void waitLocked(MutexLock& lock, TimePoint deadline, Done done) GW_REQUIRES(mu_);

  platform::Clock& clock_;
  mutable Mutex mu_;
  std::condition_variable changed_;  // with mu_
  bool exited_ GW_GUARDED_BY(mu_) = false;
  bool cut_ GW_GUARDED_BY(mu_) = false;
  bool interrupted_ GW_GUARDED_BY(mu_) = false;
  TimePoint interruptedAt_ GW_GUARDED_BY(mu_);
};

}  // namespace garrowin
