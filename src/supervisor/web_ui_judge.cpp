/*
 * Turns each probe's outcome into the state shown to the operator, a change to log and a hung
 * verdict, timing silence from the first failed probe of the current spell.
 */
#include "supervisor/web_ui_judge.h"

namespace garrowin {

const char* webUiAnswerText(WebUiState::Answer answer) {
  switch (answer) {
    case WebUiState::Answer::Answering: return "answering";
    case WebUiState::Answer::NotAnswering: return "not_answering";
    case WebUiState::Answer::Unknown: break;
  }
  return "unknown";
}

WebUiJudge::Step WebUiJudge::probed(bool answered, platform::Clock::TimePoint at, std::int64_t epochAt) {
  using Answer = WebUiState::Answer;
  const Answer before = state_.answer;
  const Answer now = answered ? Answer::Answering : Answer::NotAnswering;
  state_.checkedAtEpochSeconds = epochAt;
  Step step;
  if (now != before) {
    state_.answer = now;
    state_.sinceEpochSeconds = epochAt;
    if (!answered) silentSince_ = at;
    // The first answer of a launch is what is expected: nothing to log.
    if (!answered) step.change = Change::NotAnswering;
    else if (before == Answer::NotAnswering) step.change = Change::AnsweringAgain;
  }
  if (answered) {
    answeredOnce_ = true;
  } else {
    // After an earlier answer, failures at 100 s and 129 s give false, one at 130 s gives true.
    // Without any answer since launch it stays false, however long the silence.
    step.hung = answeredOnce_ && at - silentSince_ >= kSilenceLimit;
  }
  return step;
}

}  // namespace garrowin
