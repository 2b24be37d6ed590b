/*
 * Decides whether a child whose end was a failure is started again, and after what wait.
 * childEnded sets the one pending restart, waitForRestart sleeps on it, beginRestart marks it as
 * launching and finishRestart removes it. They all share that entry under the state's mutex and
 * recognise it by id, so clearing or replacing it is what cancels a restart.
 */
#include "supervisor/restart_policy.h"

#include <algorithm>

namespace garrowin {

// The notification wakes waitForRestart, which would otherwise sleep on until the old due time
// before seeing that its id is gone.
void RestartPolicy::cancelLocked() {
  if (!state_.facts.pending) return;
  state_.facts.pending.reset();
  state_.changed.notify_all();
}

RestartPolicy::Snapshot RestartPolicy::snapshot() const {
  MutexLock lock(state_.mu);
  Snapshot s;
  s.keepRunning = state_.facts.keepRunning;
  s.restarts = state_.facts.restarts;
  s.startedAt = state_.facts.startedAt;
  s.lastExit = state_.facts.lastExit;
  if (state_.facts.pending && !launching()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(state_.facts.pending->due - clock_.now());
    s.nextRestartIn = std::max(left, std::chrono::milliseconds(0));
  }
  return s;
}

RestartFacts RestartPolicy::facts() const {
  MutexLock lock(state_.mu);
  return state_.facts;
}

bool RestartPolicy::setKeepRunning(bool on) {
  // Declared before the lock and so destroyed after it: the poke goes out with the mutex already
  // released. The other functions that change the facts keep the same order.
  const ChangeNotice::OnExit poke(changes_);
  MutexLock lock(state_.mu);
  const bool was = state_.facts.keepRunning;
  state_.facts.keepRunning = on;
  // A launch already under way goes on: it is a start in progress.
  if (!on && !launching()) cancelLocked();
  return was;
}

Launch RestartPolicy::noteLaunch(std::uint64_t number, std::int64_t epochSeconds) {
  const ChangeNotice::OnExit poke(changes_);
  MutexLock lock(state_.mu);
  state_.facts.startedAt = epochSeconds;
  return Launch{number, clock_.now(), epochSeconds, state_.facts.requests};
}

bool RestartPolicy::requestLocked() {
  // Makes the count held by every Launch handed out earlier out of date, which is how childEnded
  // knows not to restart those children.
  ++state_.facts.requests;
  state_.facts.backoff.reset();
  const bool cancelled = state_.facts.pending.has_value();
  cancelLocked();
  return cancelled;
}

bool RestartPolicy::operatorRequest() {
  const ChangeNotice::OnExit poke(changes_);
  MutexLock lock(state_.mu);
  return requestLocked();
}

bool RestartPolicy::cancelPendingRestart() {
  const ChangeNotice::OnExit poke(changes_);
  MutexLock lock(state_.mu);
  return state_.facts.pending && requestLocked();
}

std::optional<RestartPolicy::Restart> RestartPolicy::childEnded(const Launch& launch, const Exit& exit,
                                                            bool failed) {
  const ChangeNotice::OnExit poke(changes_);
  MutexLock lock(state_.mu);
  state_.facts.lastExit = exit;
  if (!state_.facts.keepRunning || !failed || state_.facts.ended || launch.requests != state_.facts.requests)
    return std::nullopt;
  const auto ranFor = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - launch.at);
  Restart r;
  // next() must run before attempt(), as it does the counting. Seven quick failures in a row wait
  // 1, 2, 4, 8, 16, 32 and 60 s: doubling 32 s would give 64, above the cap.
  r.delay = state_.facts.backoff.next(ranFor);
  r.attempt = state_.facts.backoff.attempt();
  r.id = ++state_.facts.lastId;
  // One pending restart at most: a newer end replaces an older wait.
  cancelLocked();
  state_.facts.pending = Pending{r.id, clock_.now() + r.delay, Pending::Stage::Waiting, launch.number};
  return r;
}

std::optional<std::uint64_t> RestartPolicy::restartAfter(const Launch& launch) const {
  MutexLock lock(state_.mu);
  if (!state_.facts.pending || launching() || state_.facts.pending->launch != launch.number) return std::nullopt;
  return state_.facts.pending->id;
}

bool RestartPolicy::waitForRestart(std::uint64_t id) {
  MutexLock lock(state_.mu);
  // isPending comes first because it guards the read of the due time, and all is tested again
  // after a wake-up, since the entry may have been cleared or replaced meanwhile.
  while (isPending(id) && !state_.facts.ended && clock_.now() < state_.facts.pending->due) {
    clock_.waitUntil(lock, state_.mu, state_.changed, state_.facts.pending->due);
  }
  return isPending(id) && !state_.facts.ended;
}

bool RestartPolicy::beginRestart(std::uint64_t id) {
  const ChangeNotice::OnExit poke(changes_);
  MutexLock lock(state_.mu);
  if (!isPending(id) || state_.facts.ended) return false;
  state_.facts.pending->stage = Pending::Stage::Launching;
  return true;
}

void RestartPolicy::finishRestart(std::uint64_t id, bool launched) {
  const ChangeNotice::OnExit poke(changes_);
  MutexLock lock(state_.mu);
  if (launched) ++state_.facts.restarts;
  // A request during the launch may have cleared the entry already, so it is removed only while it
  // still carries this id.
  if (isPending(id)) state_.facts.pending.reset();
}

void RestartPolicy::end() {
  const ChangeNotice::OnExit poke(changes_);
  MutexLock lock(state_.mu);
  state_.facts.ended = true;
  cancelLocked();
  // cancelLocked notifies only when a restart was pending, but pauseUnlessEnded sleeps on the same
  // condition without one.
  state_.changed.notify_all();
}

void RestartPolicy::pauseUnlessEnded(std::chrono::milliseconds pause) {
  const platform::Clock::TimePoint until = clock_.now() + pause;
  MutexLock lock(state_.mu);
  while (!state_.facts.ended && clock_.now() < until) clock_.waitUntil(lock, state_.mu, state_.changed, until);
}

}  // namespace garrowin
