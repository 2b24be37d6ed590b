// The keep-running policy for this run of the manager: the switch (off at
// every start of the manager, never stored), what is known of the last
// child's launch and exit, and the one automatic restart that may be
// pending. Its facts are the supervision state's (supervision_state.h);
// this is the one code that moves them.
//
// The supervisor drives it: noteLaunch when a child has been launched,
// childEnded when its monitor has reported the end, then waitForRestart on
// that monitor's thread, and beginRestart / finishRestart around the launch
// (under procMu). The API reads it (snapshot) and the control handlers call
// operatorRequest, so that a request made while a restart waits cancels it.
// Every function takes only the policy's lock, a leaf held for a few
// instructions (waitForRestart releases it while it waits), so it is safe
// from any thread, with or without procMu. Each change of what snapshot()
// shows pokes the change notice given at construction, after the lock.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "manager/change_notice.h"
#include "manager/launch.h"
#include "supervisor/restart_backoff.h"
#include "supervisor/supervision_state.h"
#include "platform/clock.h"
#include "platform/mutex.h"

namespace garrowin {

class RestartPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  // Moves `state`'s facts; the back-off's delays are measured and waited on
  // `clock`; `changes` is poked whenever the facts change. All three must
  // outlive the policy.
  RestartPolicy(SupervisionState::Policy& state, platform::Clock& clock, ChangeNotice& changes)
      : state_(state), clock_(clock), changes_(changes) {}

  using Exit = RestartFacts::Exit;
  struct Snapshot {
    bool keepRunning = false;
    int restarts = 0;                     // automatic restarts launched so far
    std::optional<std::int64_t> startedAt;  // the last child's launch, epoch seconds
    std::optional<Exit> lastExit;
    std::optional<std::chrono::milliseconds> nextRestartIn;  // while a restart waits
  };
  Snapshot snapshot() const;
  // The facts whole, for the supervision's image.
  RestartFacts facts() const;

  // Off also cancels a restart that is still waiting. Returns the value
  // before.
  bool setKeepRunning(bool on);

  // A child has been launched: its Launch, numbered `number`, stamped with
  // the time and the operator requests counted so far, by which its end is
  // judged.
  Launch noteLaunch(std::uint64_t number, std::int64_t epochSeconds);

  // A start, stop or restart request of the operator: a child launched
  // before it is no longer restarted automatically, a waiting restart is
  // cancelled (true when there was one) and the back-off starts over.
  bool operatorRequest();
  // The same, but only when a restart is pending (a stop request that finds
  // no child); false, and nothing changed, when none is.
  bool cancelPendingRestart();

  // A pending restart: which one, how long it waits and its number.
  struct Restart {
    std::uint64_t id = 0;
    std::chrono::milliseconds delay{0};
    int attempt = 0;
  };
  // Records the child's end; when the switch is on, the end is a failure,
  // no operator request came since `launch` and the manager is not ending,
  // schedules a restart and returns it.
  std::optional<Restart> childEnded(const Launch& launch, const Exit& exit, bool failed);

  // The id of the restart that `launch`'s end scheduled, while it waits.
  std::optional<std::uint64_t> restartAfter(const Launch& launch) const;

  // Blocks until restart `id` is due (true) or cancelled (false).
  bool waitForRestart(std::uint64_t id);
  // Under procMu, right before the launch: true when restart `id` still
  // stands. It stays pending, and so cancellable by a stop, until
  // finishRestart, which counts it when `launched`.
  bool beginRestart(std::uint64_t id);
  void finishRestart(std::uint64_t id, bool launched);

  // The manager is ending: nothing is restarted from now on.
  void end();

  // The pause of an operator's restart between its stop and its start:
  // `pause` on the clock, over at once when the manager is ending.
  void pauseUnlessEnded(std::chrono::milliseconds pause);

 private:
  using Pending = RestartFacts::Pending;
  void cancelLocked() GW_REQUIRES(state_.mu);
  bool requestLocked() GW_REQUIRES(state_.mu);
  bool isPending(std::uint64_t id) const GW_REQUIRES(state_.mu) {
    return state_.facts.pending && state_.facts.pending->id == id;
  }
  bool launching() const GW_REQUIRES(state_.mu) {
    return state_.facts.pending && state_.facts.pending->stage == Pending::Stage::Launching;
  }

  SupervisionState::Policy& state_;
  platform::Clock& clock_;
  ChangeNotice& changes_;
};

}  // namespace garrowin
