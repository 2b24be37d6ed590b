// The Windows service's command line, built from what --install-service is
// given: what it passes on, what it adds, and what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/service_install.h"

namespace {

using Args = std::vector<std::string>;

const std::string kLog = "C:\\Garrowin\\garrowin-manager.log";
// The installer's working directory, and paths in the form of the system built for.
#ifdef _WIN32
const std::string kHere = "C:\\Users\\op";
const std::string kElsewhere = "D:\\logs\\m.log";
const std::string kRelative = "logs\\m.log";
const std::string kSep = "\\";
#else
const std::string kHere = "/home/op";
const std::string kElsewhere = "/var/log/m.log";
const std::string kRelative = "logs/m.log";
const std::string kSep = "/";
#endif

TEST(ServiceArguments, TheAllowedOptionsPassOnAndTheDefaultsAreAddedWhereMissing) {
  const struct {
    Args given;
    Args registered;
  } cases[] = {
      {{"--install-service"},
       {"--service", "--no-browser", "--allow-group", "S-1-5-32-544", "--log-file", kLog}},
      {{"--install-service", "--port", "9191", "--start-server", "--keep-running"},
       {"--service", "--port", "9191", "--start-server", "--keep-running", "--no-browser", "--allow-group",
        "S-1-5-32-544", "--log-file", kLog}},
      // Given ones are kept as written, and nothing is added twice.
      {{"--port=9191", "--install-service", "--allow-group=Operators", "--log-file", kElsewhere,
        "--log-max-size", "0", "--log-max-old-files=5", "--no-browser"},
       {"--service", "--port=9191", "--allow-group=Operators", "--log-file", kElsewhere, "--log-max-size",
        "0", "--log-max-old-files=5", "--no-browser"}},
      // A relative log file is where the installer's working directory has
      // it, not in the service's own (the system folder).
      {{"--install-service", "--log-file", kRelative},
       {"--service", "--log-file", kHere + kSep + kRelative, "--no-browser", "--allow-group", "S-1-5-32-544"}},
      {{"--install-service", "--log-file=" + kRelative},
       {"--service", "--log-file", kHere + kSep + kRelative, "--no-browser", "--allow-group", "S-1-5-32-544"}},
      {{"--install-service", "--history-max-versions", "50", "--history-max-size=1048576"},
       {"--service", "--history-max-versions", "50", "--history-max-size=1048576", "--no-browser", "--allow-group",
        "S-1-5-32-544", "--log-file", kLog}},
      {{"--install-service", "--allow-group", "A", "--allow-group", "B"},
       {"--service", "--allow-group", "A", "--allow-group", "B", "--no-browser", "--log-file", kLog}},
      // A value is a value, whatever it looks like: it is never read as an option.
      {{"--install-service", "--log-file", "--on-event"},
       {"--service", "--log-file", kHere + kSep + "--on-event", "--no-browser", "--allow-group", "S-1-5-32-544"}},
  };
  for (const auto& c : cases) {
    const auto got = garrowin::serviceArguments(c.given, kLog, kHere);
    ASSERT_TRUE(got.ok()) << ::testing::PrintToString(c.given) << ": " << got.status().message();
    EXPECT_EQ(got.value(), c.registered) << ::testing::PrintToString(c.given);
  }
}

TEST(ServiceArguments, OptionsTheServiceDoesNotTakeAndBadOnesAreRefused) {
  const std::string takes =
      " cannot be given to the service (it takes --port, --start-server, --keep-running, --allow-group, "
      "--log-file, --log-max-size, --log-max-old-files, --history-max-versions, --history-max-size)";
  const struct {
    Args given;
    std::string error;
  } cases[] = {
      {{"--install-service", "--on-event", "notify.cmd"}, "--on-event" + takes},
      {{"--install-service", "--on-event=notify.cmd"}, "--on-event" + takes},
      {{"--install-service", "--service"}, "--service" + takes},
      {{"--install-service", "--uninstall-service"}, "--uninstall-service" + takes},
      {{"--install-service", "--help"}, "--help" + takes},
      {{"--install-service", "--version"}, "--version" + takes},
      // What the console refuses, in the console's words.
      {{"--install-service", "--port", "0"}, "--port needs a port number (1 to 65535), not '0'"},
      {{"--install-service", "--bogus"}, "unknown option '--bogus'"},
      {{"--install-service", "extra"}, "unexpected argument 'extra'"},
      {{"--install-service", "--allow-group"}, "--allow-group needs a group name"},
  };
  for (const auto& c : cases) {
    const auto got = garrowin::serviceArguments(c.given, kLog, kHere);
    EXPECT_FALSE(got.ok()) << ::testing::PrintToString(c.given);
    EXPECT_EQ(got.status().message(), c.error) << ::testing::PrintToString(c.given);
  }
}

}  // namespace
