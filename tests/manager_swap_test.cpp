// What one image of the manager hands the next: the text read back whole
// (any bytes in the log's lines and the begun lines), the texts refused, and
// the hidden options taken out of the command line.
#include "app/manager_swap.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using garrowin::Handover;
using garrowin::readHandover;
using garrowin::writeHandover;

Handover sample() {
  Handover h;
  h.fromVersion = "1.0.0";
  h.toVersion = "1.0.1";
  h.installedPath = "/usr/bin/garrowin-gui";
  h.image = 7;
  h.listener = 3;
  h.supervision.image.launch.number = 4;
  h.supervision.image.serverProc = garrowin::SupervisionImage::Child{};
  h.supervision.image.serverProc->pid = 4242;
  h.supervision.image.serverProc->program = "/opt/garrowin/garrowin";
  h.supervision.image.policy.keepRunning = true;
  h.supervision.child = garrowin::platform::ChildHandover{4242, 5, 6, std::string("half a li\xff", 10), ""};
  h.supervision.resources.launch = 4;
  h.supervision.resources.sampling = true;
  h.supervision.resources.samples = {{1767441600, 1.25, 12.5, 64ull << 20, 3}, {1767441601, 1.5, 0.1 + 0.2, 1, 1}};
  h.configHistory.known = true;
  h.configHistory.knownTag = "\"5-abc\"";
  h.configHistory.knownVersion = 3;
  h.configHistory.failure = garrowin::ConfigHistory::Failure{3, 2, 1767441600};
  h.configHistory.running = garrowin::ConfigHistory::Carried::Running{4, 3, false, "\"5-abc\"", -7};
  h.logVersion = 1234;
  h.logLines = {"[12:00:00] Server started (PID: 4242)", std::string("[12:00:01] \x01\xc3(\n\0end", 17)};
  h.counts = {3, 1, 2};
  h.lastReload = garrowin::ReloadOutcome{"kept", "why", "1.0.0", "1.0.1", "2027-01-03T12:00:00.000+00:00"};
  return h;
}

TEST(Handover, ReadsBackWhole) {
  const Handover h = sample();
  const garrowin::Result<Handover> back = readHandover(writeHandover(h));
  ASSERT_TRUE(back.ok()) << back.status().message();
  const Handover& b = back.value();
  EXPECT_EQ(b.fromVersion, h.fromVersion);
  EXPECT_EQ(b.toVersion, h.toVersion);
  EXPECT_EQ(b.installedPath, h.installedPath);
  EXPECT_EQ(b.image, h.image);
  EXPECT_EQ(b.listener, h.listener);
  EXPECT_EQ(b.supervision.image, h.supervision.image);
  ASSERT_TRUE(b.supervision.child);
  EXPECT_EQ(b.supervision.child->pid, 4242);
  EXPECT_EQ(b.supervision.child->outFd, 5);
  EXPECT_EQ(b.supervision.child->errFd, 6);
  EXPECT_EQ(b.supervision.child->outTail, h.supervision.child->outTail);
  EXPECT_EQ(b.supervision.resources.launch, 4u);
  ASSERT_EQ(b.supervision.resources.samples.size(), 2u);
  EXPECT_EQ(b.supervision.resources.samples[1].cpuPercent, 0.1 + 0.2);
  EXPECT_EQ(b.supervision.resources.samples[0].memoryBytes, 64ull << 20);
  EXPECT_EQ(b.configHistory.knownVersion, 3u);
  EXPECT_EQ(b.configHistory.knownTag, h.configHistory.knownTag);
  ASSERT_TRUE(b.configHistory.failure && b.configHistory.running);
  EXPECT_EQ(b.configHistory.failure->lastGood, 2u);
  EXPECT_EQ(b.configHistory.running->at, -7);
  EXPECT_EQ(b.configHistory.running->version, 3u);
  EXPECT_EQ(b.logVersion, h.logVersion);
  EXPECT_EQ(b.logLines, h.logLines);
  EXPECT_EQ(b.counts.switched, 3u);
  EXPECT_EQ(b.counts.kept, 1u);
  EXPECT_EQ(b.counts.refused, 2u);
  ASSERT_TRUE(b.lastReload);
  EXPECT_EQ(b.lastReload->reason, "why");
}

TEST(Handover, RefusesWhatItCannotTakeOver) {
  nlohmann::json whole = nlohmann::json::parse(writeHandover(sample()));
  nlohmann::json otherVersion = whole;
  otherVersion["version"] = garrowin::kHandoverVersion + 1;
  nlohmann::json partMissing = whole;
  partMissing["state"].erase("log");
  nlohmann::json badImage = whole;
  badImage["state"]["supervision"] = "{}";
  nlohmann::json badBytes = whole;
  badBytes["state"]["log"][0] = "zz";
  const struct {
    const char* name;
    std::string text;
    const char* says;
  } cases[] = {
      {"not JSON", "{\"format\":", "not a JSON object"},
      {"another format", "{\"format\":\"garrowin-supervision\",\"version\":1}", "another format"},
      {"another version", otherVersion.dump(), "version 2, not 1"},
      {"a part missing", partMissing.dump(), "missing or mistyped"},
      {"the supervision's image refused", badImage.dump(), "Not a supervision image"},
      {"bytes that are not hexadecimal", badBytes.dump(), "missing or mistyped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const garrowin::Result<Handover> read = readHandover(c.text);
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.status().message().find(c.says), std::string::npos) << read.status().message();
  }
}

TEST(Handover, TheHiddenOptionsAreTakenOutOfTheCommandLine) {
  std::vector<std::string> args = {"--no-browser", "--take-over=7,8", "--port", "9191",
                                   "--take-over-refused=the state is too new"};
  const garrowin::TakeOverArguments t = garrowin::takeOverArguments(args);
  EXPECT_EQ(args, (std::vector<std::string>{"--no-browser", "--port", "9191"}));
  EXPECT_TRUE(t.takeOver);
  EXPECT_EQ(t.stateFd, 7);
  EXPECT_EQ(t.imageFd, 8);
  EXPECT_EQ(t.refused, "the state is too new");
  EXPECT_FALSE(t.canTakeOver);

  std::vector<std::string> check = {"--can-take-over", "1"};
  EXPECT_EQ(garrowin::takeOverArguments(check).canTakeOver, "1");
  std::vector<std::string> bad = {"--take-over=x"};
  EXPECT_TRUE(garrowin::takeOverArguments(bad).malformed);
}

TEST(Handover, TheCheckSaysYesToItsOwnVersionOnly) {
  for (const auto& [asked, status, says] :
       {std::tuple{std::to_string(garrowin::kHandoverVersion), 0, "yes\n"},
        std::tuple{std::string("2"), 1, "no: this binary takes over state version 1, not 2\n"}}) {
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(garrowin::answerCanTakeOver(asked, out), status);
    std::rewind(out);
    char buf[256] = {};
    EXPECT_EQ(std::string(std::fgets(buf, sizeof buf, out) ? buf : ""), says);
    std::fclose(out);
  }
}

}  // namespace
