// The watch on the protection server's own web interface while its child
// runs: every 5 s one probe (web_request.h) with a 3 s deadline for the
// status line, never two at once and none while no child runs. The
// outcomes go to a judge (web_ui_judge.h); each change of the answer is
// logged once, and a server that answered since its launch and has then
// been silent for 30 s is reported to the owner, who decides whether to
// restart it.
//
// The supervisor owns one for its whole life and its launch events drive it
// (launch_watchers.h): begin() under procMu at a launch's start, run() on a
// background task of the child's, end() when the child is stopped or has ended. state()
// may be called from any thread.
//
// Lock: one mutex of its own, taken under procMu (begin, end) and by the
// prober; the log's lock is taken under it, so that no line of a launch
// comes after that launch's end. Nothing is held during a probe.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>

#include "manager/change_notice.h"
#include "manager/launch.h"
#include "manager/log_sink.h"
#include "manager/supervision_event.h"
#include "platform/clock.h"
#include "platform/mutex.h"
#include "supervisor/web_ui_judge.h"

namespace garrowin {

class WebProbe {
 public:
  static constexpr std::chrono::seconds kInterval{5};
  static constexpr std::chrono::seconds kAnswerDeadline{3};

  // Called on the prober's thread with no lock held, after every silent
  // probe while the judge finds the server hung, with the launch probed.
  using Hung = std::function<void(const Launch& launch)>;

  // `port` is the server's port as the record gives it ("8080"); one that
  // is not a port number leaves every launch unprobed and unknown. `log`
  // and `clock` must outlive the probe.
  // `changes` is poked whenever the state changes, for the event streams;
  // `events`, when given, is told each change that is logged.
  WebProbe(LogSink& log, platform::Clock& clock, ChangeNotice& changes, const std::string& port, Hung hung,
           EventSink* events = nullptr);
  WebProbe(const WebProbe&) = delete;
  WebProbe& operator=(const WebProbe&) = delete;

  // `launch`'s child has been launched: its state starts unknown and its
  // first probe is due kInterval from now; any earlier launch's prober ends.
  // `pid` is the child's, for its events.
  void begin(const Launch& launch, int pid = 0);
  // The prober's body, on a thread of its own: probes while `launch` is the
  // current one. Returns within 100 ms of its end().
  void run(const Launch& launch);
  // The launch's child is ending: its prober stops (a probe in flight is
  // abandoned) and the state is unknown again. Waits for nothing; a launch
  // that is no longer the current one changes nothing.
  void end(const Launch& launch);

  // The current launch's state; unknown when there is none.
  WebUiState state() const;

 private:
  bool current(const Launch& launch) const;
  // Wakes the prober and the readers of the state once mu_ is let go.
  void told() GW_EXCLUDES(mu_);

  LogSink& log_;
  platform::Clock& clock_;
  ChangeNotice& changes_;
  const std::uint16_t port_;
  const std::string portText_;
  const Hung hung_;
  EventSink* const events_;

  mutable Mutex mu_;
  std::condition_variable changed_;  // with mu_: end() and begin() wake the prober
  std::uint64_t current_ GW_GUARDED_BY(mu_) = 0;  // the launch probed; 0: none
  int pid_ GW_GUARDED_BY(mu_) = 0;                // the current launch's child
  platform::Clock::TimePoint due_ GW_GUARDED_BY(mu_);
  WebUiJudge judge_ GW_GUARDED_BY(mu_);
};

}  // namespace garrowin
