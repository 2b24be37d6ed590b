// One run of a child process, the same code for the protection server and
// the operator's event command: the spawn (platform::spawnProcess or
// spawnShellCommand: a group or job of its own, both streams on pipes),
// both streams into lines (watchRun, readLines), the wait for the exit,
// and the end of what runs by a policy (EndPolicy): the interrupt, a grace
// period from it and then the kill for the server; the kill at the time
// limit for the command.
//
// A ChildRun is shared, through a shared_ptr, by the thread that waits for
// the exit (it reaps, then posts noteExited), the two readers and whoever
// ends the run (a stop, the command's runner). `process` is set once,
// before the run is shared, and read-only afterwards. The exit notice, the
// interrupt's time, the cut and the readers still running have the run's
// own lock, a leaf: it is never held while the run signals or looks at the
// process. Every time it reads and every wait it makes is on the clock it
// is given.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/status.h"
#include "platform/thread_start.h"

namespace garrowin {

// From the server's interrupt to its kill.
inline constexpr std::chrono::milliseconds kGracePeriod{5000};
// A killed process is normally gone within microseconds; nothing is taken
// for gone before it is, so that a following start never overlaps it.
inline constexpr std::chrono::milliseconds kKillSettle{2000};

class ChildRun {
 public:
  using TimePoint = platform::Clock::TimePoint;
  // `clock` must outlive the run.
  explicit ChildRun(platform::Clock& clock) : clock_(clock) {}
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  platform::Clock& clock() const { return clock_; }

  std::shared_ptr<platform::Process> process;  // none when the spawn failed

  // The child's process id; 0 when it was never launched.
  int pid() const { return process ? process->pid() : 0; }

  // True while a launched child has not been reaped yet.
  bool live() const;

  // Posted by the exit's waiter once the child has been reaped.
  void noteExited();

  // The interrupt of the child's group, sent once: by a stop, or after the
  // child's own end to what is left of its group. Returns the time it was
  // first sent, from which the grace period runs.
  TimePoint interrupt();

  enum class GraceOutcome { Exited, Cut, TimedOut };
  // Waits until `deadline` for the exit notice. Returns at once when the
  // child has already exited, and Cut when cutGracePeriod() is called before
  // the exit (or was called already).
  GraceOutcome waitGracePeriod(TimePoint deadline);
  // Waits up to `limit` for the exit notice; true once the child has exited.
  bool waitExited(std::chrono::milliseconds limit);
  // Ends the wait for the exit or for the group early, now or at its start:
  // the next step is the kill.
  void cutGracePeriod();

  // What the run's lock guards of the child, read together.
  struct Notes {
    bool exited = false;
    bool interrupted = false;
    TimePoint interruptedAt;
    bool cut = false;
    bool operator==(const Notes&) const = default;
  };
  Notes notes() const;

  // Waits until the child has been reaped and nothing is left of its group,
  // until `deadline`, or, when `cuttable`, until the wait is cut. True once
  // the group is gone. No event tells that a group has emptied, so it looks
  // again after a pause that grows from 1 to 20 ms: real time between two
  // looks, bounded by what is left until the clock's deadline.
  bool waitGroupGone(TimePoint deadline, bool cuttable);

  // Waits until every reader watchRun started has come to the end of its
  // stream (once the child is reaped, a stream ends with what it holds).
  void waitReadersEnded();

 private:
  friend Status watchRun(const std::shared_ptr<ChildRun>&, const platform::ThreadStarter&,
                         const std::function<void(platform::OutputStream&)>&,
                         std::function<void(const platform::ExitStatus&)>);
  // Waits on the clock until `done` or `deadline`; the caller holds mu_.
  template <class Done>
  void waitLocked(MutexLock& lock, TimePoint deadline, Done done) GW_REQUIRES(mu_);
  void readerBegins();
  void readerEnded();

  platform::Clock& clock_;
  mutable Mutex mu_;
  std::condition_variable changed_;  // with mu_
  bool exited_ GW_GUARDED_BY(mu_) = false;
  bool cut_ GW_GUARDED_BY(mu_) = false;
  bool interrupted_ GW_GUARDED_BY(mu_) = false;
  TimePoint interruptedAt_ GW_GUARDED_BY(mu_);
  int readers_ GW_GUARDED_BY(mu_) = 0;
};

// Starts what watches a spawned run, each on a thread of `start`: a reader
// for each stream (`read`, given the stream, to its end) and the exit's
// waiter, which waits for the exit, reaps, posts noteExited and hands the
// status to `exited` on its own thread. Stops at the first thread that
// cannot be had and returns its failure: the caller then ends the child
// (killGroup, reap), which ends the readers that did start.
Status watchRun(const std::shared_ptr<ChildRun>& run, const platform::ThreadStarter& start,
                const std::function<void(platform::OutputStream&)>& read,
                std::function<void(const platform::ExitStatus&)> exited);

// How what runs is ended.
struct EndPolicy {
  // The server's: the interrupt (sent once, for the child or for what is
  // left of its group), the grace period from it, then the kill.
  static EndPolicy interruptThenKill() { return {true, {}}; }
  // The command's: nothing before `limit` (or a cut), then the kill.
  static EndPolicy killAt(ChildRun::TimePoint limit) { return {false, limit}; }

  // When the kill is due; sends the interrupt when the policy has one.
  ChildRun::TimePoint killDue(ChildRun& run) const { return interrupt ? run.interrupt() + kGracePeriod : limit; }

  bool interrupt;
  ChildRun::TimePoint limit;
};

// How an end went.
struct RunEnd {
  bool gone = false;    // the child has exited and nothing is left of its group
  bool killed = false;  // it took the kill (the deadline passed, or the wait was cut)
};

// Once the child has been reaped: what is left of its group is ended by
// `policy`, waiting for the group until the kill is due (or a cut), then
// kKillSettle after the kill. Not gone when the child has not been reaped or
// something of the group outlived the kill by kKillSettle. Safe to run from
// several threads at once on one run.
RunEnd endGroup(ChildRun& run, const EndPolicy& policy);

// The whole end of a running child, for a stop or a time limit: the exit is
// waited for until the kill is due (or a cut), then `decided` (when given)
// is told whether the child exited in time, after the kill if it did not;
// then kKillSettle for the exit, and endGroup.
RunEnd endRun(ChildRun& run, const EndPolicy& policy, const std::function<void(bool exitedInTime)>& decided = {});

}  // namespace garrowin
