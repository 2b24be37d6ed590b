/*
 * Decides whether a child's end leads to an automatic restart, and keeps at most one pending. A
 * qualifying end creates it under a fresh id, which the waiting thread carries through
 * waitForRestart, beginRestart and finishRestart, each checking it again under mu_. Cancelling
 * just clears the entry, so a thread with an old id finds no match and gives up.
 */
#include "supervisor/restart_policy.h"

#include <algorithm>

namespace garrowin {

void RestartPolicy::cancelLocked() {
  if (!pending_) return;
  pending_.reset();
  changed_.notify_all();
}

RestartPolicy::Snapshot RestartPolicy::snapshot() const {
  MutexLock lock(mu_);
  Snapshot s;
  s.keepRunning = keepRunning_;
  s.restarts = restarts_;
  s.startedAt = startedAt_;
  s.lastExit = lastExit_;
  if (pending_ && !launching()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pending_->due - clock_.now());
    // The due time may have passed before the waiter wakes; the rest then shows as 0, not
    // negative.
    s.nextRestartIn = std::max(left, std::chrono::milliseconds(0));
  }
  return s;
}

bool RestartPolicy::setKeepRunning(bool on) {
  // Declared before the lock, so destroyed after it: the poke comes once mu_ is free.
  const ChangeNotice::OnExit poke(changes_);
  MutexLock lock(mu_);
  const bool was = keepRunning_;
  keepRunning_ = on;
  // A launch already under way goes on: it is a start in progress.
  if (!on && !launching()) cancelLocked();
  return was;
}

Launch RestartPolicy::noteLaunch(std::uint64_t number, std::int64_t epochSeconds) {
  const ChangeNotice::OnExit poke(changes_);
  MutexLock lock(mu_);
  startedAt_ = epochSeconds;
  return Launch{number, clock_.now(), epochSeconds, requests_};
}

bool RestartPolicy::requestLocked() {
  ++requests_;
  backoff_.reset();
  const bool cancelled = pending_.has_value();
  cancelLocked();
  return cancelled;
}

bool RestartPolicy::operatorRequest() {
  const ChangeNotice::OnExit poke(changes_);
  MutexLock lock(mu_);
  return requestLocked();
}

bool RestartPolicy::cancelPendingRestart() {
  const ChangeNotice::OnExit poke(changes_);
  MutexLock lock(mu_);
  return pending_ && requestLocked();
}

std::optional<RestartPolicy::Restart> RestartPolicy::childEnded(const Launch& launch, const Exit& exit,
                                                            bool failed) {
  const ChangeNotice::OnExit poke(changes_);
  MutexLock lock(mu_);
  lastExit_ = exit;
  // A child launched at request count 2 is not restarted once a stop has made it 3.
  if (!keepRunning_ || !failed || ended_ || launch.requests != requests_) return std::nullopt;
  const auto ranFor = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - launch.at);
  Restart r;
  // Quick failures in a row wait 1, 2, then 4 s; a run of 60 s starts again at 1 s.
  r.delay = backoff_.next(ranFor);
  r.attempt = backoff_.attempt();
  r.id = ++lastId_;
  // One pending restart at most: a newer end replaces an older wait.
  cancelLocked();
  pending_ = Pending{r.id, clock_.now() + r.delay};
  return r;
}

bool RestartPolicy::waitForRestart(std::uint64_t id) {
  MutexLock lock(mu_);
  // isPending is tested first because a cancel empties pending_, and its due time must not be read
  // then.
  while (isPending(id) && !ended_ && clock_.now() < pending_->due) {
    clock_.waitUntil(lock, mu_, changed_, pending_->due);
  }
  return isPending(id) && !ended_;
}

bool RestartPolicy::beginRestart(std::uint64_t id) {
  const ChangeNotice::OnExit poke(changes_);
  MutexLock lock(mu_);
  if (!isPending(id) || ended_) return false;
  pending_->stage = Pending::Stage::Launching;
  return true;
}

void RestartPolicy::finishRestart(std::uint64_t id, bool launched) {
  const ChangeNotice::OnExit poke(changes_);
  MutexLock lock(mu_);
  // Counted even when a stop cleared the entry during the launch.
  if (launched) ++restarts_;
  if (isPending(id)) pending_.reset();
}

void RestartPolicy::end() {
  const ChangeNotice::OnExit poke(changes_);
  MutexLock lock(mu_);
  ended_ = true;
  cancelLocked();
  changed_.notify_all();
}

}  // namespace garrowin
