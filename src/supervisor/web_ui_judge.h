// What the probes of one launch say about the server's own web interface:
// fed each probe's outcome with the clock's time, it keeps the state shown
// to the operator and tells when a change is to be logged and when the
// server has stayed silent long enough to be restarted. Pure and
// single-threaded: its owner (WebProbe) holds it under its own lock.
#pragma once
#include <chrono>
#include <cstdint>

#include "platform/clock.h"

namespace garrowin {

struct WebUiState {
  enum class Answer {
    Unknown,       // no child running, or no probe of its launch has finished yet
    Answering,     // the last probe got a status line
    NotAnswering,  // the last probe got none
  };
  Answer answer = Answer::Unknown;
  // Since when the answer is what it is (the outcome of the first probe
  // that found it so); 0 while unknown.
  std::int64_t sinceEpochSeconds = 0;
  // When the last probe of this launch finished; 0 while none has.
  std::int64_t checkedAtEpochSeconds = 0;
};

// "unknown", "answering" or "not_answering", the texts of the API.
const char* webUiAnswerText(WebUiState::Answer answer);

class WebUiJudge {
 public:
  // How long a server that has answered since its launch may stay silent
  // before it counts as hung.
  static constexpr std::chrono::seconds kSilenceLimit{30};

  enum class Change {
    None,
    NotAnswering,    // it stopped answering (or never started to): log it
    AnsweringAgain,  // it answers after a spell of silence: log it
  };
  struct Step {
    Change change = Change::None;
    // It answered at least once since its launch and has not for
    // kSilenceLimit: a restart is due (if the policy allows one). Said
    // again at every silent probe for as long as that holds.
    bool hung = false;
  };

  // One probe's outcome, at `at` on the clock (`epochAt` the same instant
  // as wall-clock seconds).
  Step probed(bool answered, platform::Clock::TimePoint at, std::int64_t epochAt);

  const WebUiState& state() const { return state_; }

 private:
  WebUiState state_;
  bool answeredOnce_ = false;
  platform::Clock::TimePoint silentSince_{};
};

}  // namespace garrowin
