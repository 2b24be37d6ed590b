// The judgement of one launch's probes: which outcomes change the state,
// which changes are logged, and when a silent server counts as hung.
#include "supervisor/web_ui_judge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using garrowin::WebUiJudge;
using garrowin::WebUiState;
using Change = WebUiJudge::Change;
using Answer = WebUiState::Answer;

constexpr std::int64_t kEpoch = 1'800'000'000;

struct Probe {
  bool answered;
  int at;  // seconds after the launch
  Change change = Change::None;
  bool hung = false;
};

struct Case {
  std::string name;
  std::vector<Probe> probes;
  Answer answer;  // after the last probe
  int since;
};

// Silent probes every 5 s from `from` to `to` (inclusive), none logged; hung
// from `hungFrom` on.
std::vector<Probe> silence(int from, int to, int hungFrom = 1 << 30) {
  std::vector<Probe> out;
  for (int t = from; t <= to; t += 5) out.push_back({false, t, Change::None, t >= hungFrom});
  return out;
}

std::vector<Probe> join(std::vector<std::vector<Probe>> parts) {
  std::vector<Probe> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(WebUiJudge, OutcomesMakeTheStateItsLogLinesAndTheHang) {
  const Case cases[] = {
      {"the first answer of a launch is not logged", {{true, 5}, {true, 10}}, Answer::Answering, 5},
      {"silence after answers is logged once, and so is the answer after it",
       {{true, 5}, {false, 13, Change::NotAnswering}, {false, 18}, {true, 20, Change::AnsweringAgain}, {true, 25}},
       Answer::Answering, 20},
      // A build without a web interface: logged once, never restarted.
      {"a server that never answered is never hung",
       join({{{false, 5, Change::NotAnswering}}, silence(10, 300)}), Answer::NotAnswering, 5},
      // 30 s counted from the first silent probe: hung at 43, not at 38.
      {"30 s of silence after an answer make it hung, at every probe from then on",
       join({{{true, 5}, {false, 13, Change::NotAnswering}}, silence(18, 53, 43)}), Answer::NotAnswering, 13},
      {"an answer starts the count again",
       join({{{true, 5}, {false, 13, Change::NotAnswering}},
             silence(18, 38),
             {{true, 40, Change::AnsweringAgain}, {false, 48, Change::NotAnswering}},
             silence(53, 83, 78)}),
       Answer::NotAnswering, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebUiJudge judge;
    EXPECT_EQ(judge.state().answer, Answer::Unknown);
    const garrowin::platform::Clock::TimePoint launch{std::chrono::hours(5)};
    for (const Probe& p : c.probes) {
      SCOPED_TRACE("probe at " + std::to_string(p.at) + " s");
      const WebUiJudge::Step step = judge.probed(p.answered, launch + std::chrono::seconds(p.at), kEpoch + p.at);
      EXPECT_EQ(step.change, p.change);
      EXPECT_EQ(step.hung, p.hung);
      EXPECT_EQ(judge.state().checkedAtEpochSeconds, kEpoch + p.at);
    }
    EXPECT_EQ(judge.state().answer, c.answer);
    EXPECT_EQ(judge.state().sinceEpochSeconds, kEpoch + c.since);
  }
}

}  // namespace
