// The whole state of the protection server's supervision, declared in one
// place: every field the supervision keeps, which lock guards it and who
// moves it. The supervisor owns one SupervisionState for its whole life;
// each part is moved only by the code named beside it, and nothing else
// keeps a copy of it that could disagree (one launch identity, one pending
// restart).
//
//   part                           guard      moved by
//   status: the child's phase      statusMu   the procedures, under procMu (manager/status_machine.h)
//   status: the operator's request statusMu   the requests; a phase move clears it
//   dev mode, and its launch       statusMu   the launch's readers; off at a stop's end
//     (the three are the GUI record's, manager/status_record.h: `status`)
//   slot.serverProc                procMu     a start fills it; its group's end empties it
//   slot.launch                    procMu     the start, once per launch: the one launch identity
//   slot.publishedPid              atomic     written with each change of the slot
//   the slot's ChildRecord:
//     launch, stopCause,           procMu     the start; a stop (the prober's sets Silence
//     endReported                              first); its monitor, or its launch abandoned
//     exit, interrupt, cut         its lock   the monitor, the stops, forceKillNow
//   grace.child, grace.forceKill   graceMu    the stop; forceKillNow
//   shuttingDown                   atomic     shutdown, once
//   policy.facts: the switch, the  policy.mu  the restart policy (restart_policy.h): the API,
//     last launch and exit, the               a launch, an end, any request; one pending
//     back-off, the pending restart           restart at most (Waiting, then Launching)
//   the probe's and sampler's      own locks  begun and ended by the procedures for
//     launch                                   slot.launch (web_probe.h, resource_monitor.h)
//
// Lock order: procMu, then graceMu, statusMu or the log's lock, policy.mu,
// the resource monitor's, a child record's or the history's own lock (all
// leaves), or the web probe's (which takes the log's under it).
//
// A procedure holds procMu from its first move to its last, so one start,
// stop, restart launch or end report at a time is under way, and each finds
// the parts above as the last one left them.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "manager/launch.h"
#include "manager/status_record.h"
#include "platform/mutex.h"
#include "supervisor/child_record.h"
#include "supervisor/restart_backoff.h"

namespace garrowin {

// The keep-running policy's facts for this run of the manager.
struct RestartFacts {
  struct Exit {
    std::string description;  // "exit status 3", "terminated by signal 9 (Killed)"
    std::int64_t at = 0;      // seconds since the epoch
    bool operator==(const Exit&) const = default;
  };
  // The one restart that may be pending: waiting for its time, then
  // launching (under procMu, between beginRestart and finishRestart), then
  // gone. Ids are never reused.
  struct Pending {
    enum class Stage { Waiting, Launching };
    std::uint64_t id = 0;
    std::chrono::steady_clock::time_point due;  // on the supervisor's clock
    Stage stage = Stage::Waiting;
    std::uint64_t launch = 0;  // the launch whose end it follows
    bool operator==(const Pending&) const = default;
  };

  bool keepRunning = false;  // off at every start of the manager, never stored
  int restarts = 0;          // automatic restarts launched so far
  std::optional<std::int64_t> startedAt;  // the last launch, epoch seconds
  std::optional<Exit> lastExit;
  std::uint64_t requests = 0;  // the operator's requests counted so far
  bool ended = false;          // the manager is ending: nothing is restarted
  RestartBackoff backoff;
  std::optional<Pending> pending;
  std::uint64_t lastId = 0;  // the last pending restart's id
  bool operator==(const RestartFacts&) const = default;
};

struct SupervisionState {
  explicit SupervisionState(StatusRecord& record) : status(record) {}
  SupervisionState(const SupervisionState&) = delete;
  SupervisionState& operator=(const SupervisionState&) = delete;

  // The status and dev mode: the GUI record's.
  StatusRecord& status;

  // The slot, and whole start and stop procedures.
  Mutex procMu;
  struct Slot {
    std::shared_ptr<ChildRecord> serverProc;  // at most one live child
    Launch launch;  // the newest launch (number 0: none yet); its number counts the launches
  };
  Slot slot GW_GUARDED_BY(procMu);
  // The slot's child id until its end has been reported, 0 otherwise, as
  // published at the slot's last change; for readers that must not wait
  // for procMu.
  std::atomic<int> publishedPid{0};

  // The child whose grace period a stop procedure is in, so that
  // forceKillNow can cut it short without procMu (which the stop holds),
  // and whether it asked for that. A leaf: held for a few instructions.
  Mutex graceMu GW_ACQUIRED_AFTER(procMu);
  struct Grace {
    std::shared_ptr<ChildRecord> child;
    bool forceKill = false;
  };
  Grace grace GW_GUARDED_BY(graceMu);

  // The manager is ending: no child may be launched from now on.
  std::atomic<bool> shuttingDown{false};

  // The keep-running policy's facts, with its lock (a leaf, held for a few
  // instructions) and the signal its restart waits on.
  struct Policy {
    mutable Mutex mu;
    std::condition_variable changed;  // with mu
    RestartFacts facts GW_GUARDED_BY(mu);
  };
  Policy policy;
};

}  // namespace garrowin
