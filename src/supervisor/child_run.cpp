#include "supervisor/child_run.h"

#include <algorithm>
#include <utility>

namespace garrowin {

bool ChildRun::live() const {
  if (!process) return false;
  MutexLock lock(mu_);
  return !exited_;
}

void ChildRun::noteExited() {
  {
    MutexLock lock(mu_);
    exited_ = true;
  }
  changed_.notify_all();
}

ChildRun::TimePoint ChildRun::interrupt() {
  TimePoint at;
  {
    MutexLock lock(mu_);
    if (interrupted_) return interruptedAt_;
    interrupted_ = true;
    at = interruptedAt_ = clock_.now();
  }
  // Whoever comes second only needs the time; the signal itself goes out
  // without the run's lock.
  if (process) process->interruptGroup();
  return at;
}

template <class Done>
void ChildRun::waitLocked(MutexLock& lock, TimePoint deadline, Done done) {
  while (!done() && clock_.now() < deadline) clock_.waitUntil(lock, mu_, changed_, deadline);
}

ChildRun::GraceOutcome ChildRun::waitGracePeriod(TimePoint deadline) {
  MutexLock lock(mu_);
  waitLocked(lock, deadline, [&]() GW_REQUIRES(mu_) { return exited_ || cut_; });
  if (exited_) return GraceOutcome::Exited;
  return cut_ ? GraceOutcome::Cut : GraceOutcome::TimedOut;
}

bool ChildRun::waitExited(std::chrono::milliseconds limit) {
  const TimePoint deadline = clock_.now() + limit;
  MutexLock lock(mu_);
  waitLocked(lock, deadline, [&]() GW_REQUIRES(mu_) { return exited_; });
  return exited_;
}

void ChildRun::cutGracePeriod() {
  {
    MutexLock lock(mu_);
    cut_ = true;
  }
  changed_.notify_all();
}

ChildRun::Notes ChildRun::notes() const {
  MutexLock lock(mu_);
  return {exited_, interrupted_, interruptedAt_, cut_};
}

bool ChildRun::waitGroupGone(TimePoint deadline, bool cuttable) {
  if (!process) return true;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (process->groupGone()) return true;
    const auto left = deadline - clock_.now();
    if (left <= left.zero()) return false;
    {
      MutexLock lock(mu_);
      // The next look comes after `pause` of real time (never past what is
      // left on the clock), or at once on a cut.
      const auto until =
          std::chrono::steady_clock::now() + std::min<std::chrono::steady_clock::duration>(pause, left);
      while (!(cuttable && cut_) && lock.waitUntil(changed_, until)) {
      }
      if (cuttable && cut_) return false;
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

void ChildRun::readerBegins() {
  MutexLock lock(mu_);
  ++readers_;
}

void ChildRun::readerEnded() {
  {
    MutexLock lock(mu_);
    --readers_;
  }
  changed_.notify_all();
}

void ChildRun::waitReadersEnded() {
  MutexLock lock(mu_);
  while (readers_ > 0) lock.wait(changed_);
}

Status watchRun(const std::shared_ptr<ChildRun>& run, const platform::ThreadStarter& start,
                const std::function<void(platform::OutputStream&)>& read,
                std::function<void(const platform::ExitStatus&)> exited) {
  const std::shared_ptr<platform::Process> child = run->process;
  for (platform::OutputStream* stream : {&child->standardOutput(), &child->standardError()}) {
    run->readerBegins();
    const Status started = start([run, read, stream] {
      read(*stream);
      run->readerEnded();
    });
    if (!started.ok()) {
      run->readerEnded();
      return started;
    }
  }
  return start([run, exited = std::move(exited)] {
    run->process->waitUntilExited();
    const platform::ExitStatus status = run->process->reap();
    run->noteExited();
    exited(status);
  });
}

RunEnd endGroup(ChildRun& run, const EndPolicy& policy) {
  if (!run.process || !run.process->reaped()) return {};
  if (run.process->groupGone()) return {true, false};
  if (run.waitGroupGone(policy.killDue(run), true)) return {true, false};
  run.process->killGroup();
  return {run.waitGroupGone(run.clock().now() + kKillSettle, false), true};
}

RunEnd endRun(ChildRun& run, const EndPolicy& policy, const std::function<void(bool)>& decided) {
  const bool inTime = run.waitGracePeriod(policy.killDue(run)) == ChildRun::GraceOutcome::Exited;
  if (!inTime) run.process->killGroup();
  if (decided) decided(inTime);
  if (!inTime && !run.waitExited(kKillSettle)) return {false, true};
  RunEnd end = endGroup(run, policy);
  end.killed = end.killed || !inTime;
  return end;
}

}  // namespace garrowin
