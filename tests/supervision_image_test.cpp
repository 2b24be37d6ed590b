// The supervision's state written out whole while its child runs and read
// back equal, and the texts that are refused.
#include "supervisor/supervision_image.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "manager/config_history.h"
#include "support/supervisor_support.h"

namespace {

using garrowin::readImage;
using garrowin::SupervisionImage;
using garrowin::writeImage;
using testing_support::Supervised;

using SupervisionImageTest = Supervised;

TEST_F(SupervisionImageTest, TheStateOfARunningChildReadsBackWhole) {
  installChild({"on-int 0", "marker @/ready", "wait"});
  // Switched on before the start so that the image has a policy setting to carry; setKeepRunning
  // is not an operator's request and leaves the request count alone.
  supervisor->restartPolicy().setKeepRunning(true);
  call(garrowin::api::handleStart);
  // Both waits are needed: the child can write its marker before the start procedure has reported
  // it running, and an image taken in between could still show the phase before Up.
  ASSERT_TRUE(waitMarker("ready"));
  ASSERT_TRUE(waitStatus(garrowin::ServiceStatus::Running));

  const SupervisionImage image = supervisor->image();
  ASSERT_TRUE(image.serverProc);
  EXPECT_EQ(image.serverProc->pid, childPid());
  EXPECT_EQ(image.serverProc->args, (std::vector<std::string>{"--config", gui->configPath}));
  EXPECT_EQ(image.status.phase, garrowin::ChildPhase::Up);
  EXPECT_EQ(image.launch.number, 1u);
  // The launch stands in the image twice, as the current one and as the one the process belongs
  // to; with a single child the two must agree.
  EXPECT_EQ(image.serverProc->launch, image.launch);
  EXPECT_EQ(image.publishedPid, childPid());
  EXPECT_TRUE(image.policy.keepRunning);
  EXPECT_EQ(image.policy.requests, 1u);  // the start
  EXPECT_NE(image.launch.actor, garrowin::kServiceActor) << "the request's actor, not the manager's";

  const garrowin::Result<SupervisionImage> back = readImage(writeImage(image));
  // Stops the test here, since value() below needs a result that holds an image.
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back.value(), image);
}

// A pending restart, an exit and a back-off past its first step survive too.
TEST(SupervisionImage, EveryPartOfThePolicyReadsBack) {
  // Filled in by hand, with no supervisor or child, so that a waiting restart, an earlier exit and
  // a stop request can stand together in one image.
  SupervisionImage image;
  image.policy.lastExit = garrowin::RestartFacts::Exit{"exit status 3", 1'800'000'100};
  image.policy.startedAt = 1'800'000'000;
  image.policy.backoff = garrowin::RestartBackoff(std::chrono::seconds(4), 2);
  image.policy.pending = garrowin::RestartFacts::Pending{
      7, garrowin::platform::Clock::TimePoint(std::chrono::hours(2)),
      garrowin::RestartFacts::Pending::Stage::Launching, 3};
  // The same 7 that opens the pending restart above: the one waiting is the last one numbered.
  image.policy.lastId = 7;
  image.status.request = garrowin::PendingRequest::Stop;
  const garrowin::Result<SupervisionImage> back = readImage(writeImage(image));
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back.value(), image);
}

TEST(SupervisionImage, ATextOfAnotherFormVersionOrContentIsRefused) {
  const nlohmann::json good = nlohmann::json::parse(writeImage(SupervisionImage{}));
  // Each call edits its own copy of the good text, so no case sees another's change. With
  // `recheck` the check is computed again after the edit, so that it fits the new state and the
  // refusal has to come from the edit itself.
  auto edited = [&](auto change, bool recheck) {
    nlohmann::json j = good;
    change(j);
    // The check covers only "state", so for an edited format or version this writes the same value
    // again.
    if (recheck) j["check"] = garrowin::configEntityTag(j["state"].dump());
    return j.dump();
  };
  // Only the changed state keeps its old check, because there the mismatch is what must be
  // refused.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"format\":"},
      {"another format", edited([](nlohmann::json& j) { j["format"] = "other"; }, true)},
      {"a later version", edited([](nlohmann::json& j) { j["version"] = 2; }, true)},
      {"a changed state", edited([](nlohmann::json& j) { j["state"]["published_pid"] = 12; }, false)},
      {"a missing part", edited([](nlohmann::json& j) { j["state"].erase("policy"); }, true)},
      {"a mistyped part", edited([](nlohmann::json& j) { j["state"]["shutting_down"] = "no"; }, true)},
      {"a phase out of range", edited([](nlohmann::json& j) { j["state"]["status"]["phase"] = 9; }, true)},
  };
  // The unedited text passes after the same parse and dump, so that round trip is not what gets
  // the cases below refused.
  ASSERT_TRUE(readImage(good.dump()).ok());
  for (const auto& c : cases) {
    const garrowin::Result<SupervisionImage> read = readImage(c.text);
    ASSERT_FALSE(read.ok()) << c.name;
    // rfind from position 0 matches only at the very start, so this tests the prefix and leaves
    // the reason after it open.
    EXPECT_EQ(read.status().message().rfind("Not a supervision image: ", 0), 0u) << read.status().message();
  }
}

}  // namespace
