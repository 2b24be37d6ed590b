// The manager as Run assembles it, in this process: it serves on the port it
// was given, with the settings it was built with, and a shutdown signal ends
// it through its one end (status 0, the log file's last lines on disk).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/run.h"
#include "platform/signals.h"
#include "support/test_support.h"

namespace {

using testing_support::HttpReply;
using testing_support::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Run, ServesAndEndsOnAShutdownSignal) {
  TempDir dir;
  const int port = testing_support::freePort();
  garrowin::Options options;
  options.port = std::to_string(port);
  options.openBrowser = false;
  options.logFile = dir.file("manager.log");
  const garrowin::RunContext context{{"--log-file", options.logFile}, {}, dir.path()};
  EXPECT_EXIT(
      {
        // As main does: before any thread, so that every thread has the mask.
        garrowin::platform::blockShutdownSignals();
        std::thread([port] {
          HttpReply status;
          (void)testing_support::waitFor([&] {
            status = testing_support::request(port, "GET", "/api/status");
            return status.status != 0;
          });
          std::fprintf(stderr, "served %d %s\n", status.status, status.body.c_str());
          // To the process, as a service manager sends it.
          ::kill(::getpid(), SIGTERM);
        }).detach();
        (void)garrowin::Run(options, context);
        std::_Exit(3);  // not reached: Run ends the process
      },
      ::testing::ExitedWithCode(0), "served 200 .*\"status\":\"stopped\"");
  const std::string log = readFile(options.logFile);
  EXPECT_NE(log.find("started; options: --log-file"), std::string::npos) << log;
}

TEST(Run, ALogFileThatCannotBeOpenedEndsItBeforeServing) {
  TempDir dir;
  garrowin::Options options;
  options.port = std::to_string(testing_support::freePort());
  options.openBrowser = false;
  options.logFile = dir.file("missing/manager.log");
  EXPECT_EQ(garrowin::Run(options, {{}, {}, dir.path()}), 1);
  // Nothing was bound.
  EXPECT_EQ(testing_support::request(std::stoi(options.port), "GET", "/api/status").status, 0);
}

}  // namespace
