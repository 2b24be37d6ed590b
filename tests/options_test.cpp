// The command line: what each invocation asks for, and the line that says
// what is wrong with one that cannot be run.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/options.h"

using garrowin::Options;
using garrowin::parseOptions;

namespace {

// Each row pairs an argument list, without the program name, with the action, port and browser
// flag it must give. The tests run such tables through parseOptions, which returns either an
// Options value or a status whose message is the whole error line. The rows of accepted command
// lines check the value and the rejected ones check the message, so rewording an error means
// editing its rows too. The last test covers the remaining options together with their defaults.
struct Good {
  std::vector<std::string> args;
  Options::Action action;
  std::string port;
  bool openBrowser;
};

// The rows fix how arguments combine. A repeated --port takes the last value, so 9100 then 9200
// gives 9200, while between --help and --version the first one named decides the action. An action
// doesn't stop the parse: a port given before or after it still ends up in the result.
TEST(Options, GoodInvocations) {
  // The port is compared as text, and a row that doesn't set it expects the default 9090. Ports 1
  // and 65535 are the two ends of the accepted range.
  const Good cases[] = {
      {{}, Options::Action::Run, "9090", true},
      {{"--port", "9091"}, Options::Action::Run, "9091", true},
      {{"--port=8443"}, Options::Action::Run, "8443", true},
      {{"--port", "1"}, Options::Action::Run, "1", true},
      {{"--port", "65535"}, Options::Action::Run, "65535", true},
      {{"--no-browser"}, Options::Action::Run, "9090", false},
      {{"--no-browser", "--port", "9100"}, Options::Action::Run, "9100", false},
      {{"--port", "9100", "--port", "9200"}, Options::Action::Run, "9200", true},
      {{"--help"}, Options::Action::Help, "9090", true},
      {{"-h"}, Options::Action::Help, "9090", true},
      {{"--version"}, Options::Action::Version, "9090", true},
      {{"--version", "--help"}, Options::Action::Version, "9090", true},
      {{"--help", "--version"}, Options::Action::Help, "9090", true},
      {{"--port", "9091", "--version"}, Options::Action::Version, "9091", true},
      {{"--reload"}, Options::Action::Reload, "9090", true},
      {{"--reload", "--port", "9191"}, Options::Action::Reload, "9191", true},
  };
  for (const auto& c : cases) {
    std::string line;
    // Brackets keep the argument boundaries visible in a failure message, so an empty argument
    // shows as [] and one holding a space isn't taken for two.
    for (const auto& a : c.args) line += "[" + a + "]";
    const auto parsed = parseOptions(c.args);
    // The checks below read the value, which needs a successful parse, so a failure ends the test
    // here and the later rows don't run.
    ASSERT_TRUE(parsed.ok()) << line << ": " << parsed.status().message();
    EXPECT_EQ(parsed.value().action, c.action) << line;
    EXPECT_EQ(parsed.value().port, c.port) << line;
    EXPECT_EQ(parsed.value().openBrowser, c.openBrowser) << line;
  }
}

// Messages are compared in full. A --port with nothing after it gets the message without a "not"
// part, while an empty value is quoted as ''. An option that needs a value takes the next argument
// even if it looks like an option, so --port followed by --no-browser complains about
// '--no-browser'.
TEST(Options, BadInvocationsSayWhatIsWrong) {
  // Numbers must be plain decimal digits: signs, inner spaces, unit suffixes and, for the port, a
  // leading zero are refused. The limits are tried one step outside: 0 and 65536 for the port, and
  // 18446744073709551616, which is 2^64, for a 64-bit size.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--port"}, "--port needs a port number (1 to 65535)"},
      {{"--no-browser", "--port"}, "--port needs a port number (1 to 65535)"},
      {{"--port", "0"}, "--port needs a port number (1 to 65535), not '0'"},
      {{"--port", "65536"}, "--port needs a port number (1 to 65535), not '65536'"},
      {{"--port", "99999999999999999999"}, "--port needs a port number (1 to 65535), not '99999999999999999999'"},
      {{"--port", "09090"}, "--port needs a port number (1 to 65535), not '09090'"},
      {{"--port", "-1"}, "--port needs a port number (1 to 65535), not '-1'"},
      {{"--port", "+9091"}, "--port needs a port number (1 to 65535), not '+9091'"},
      {{"--port", "90 91"}, "--port needs a port number (1 to 65535), not '90 91'"},
      {{"--port", "abc"}, "--port needs a port number (1 to 65535), not 'abc'"},
      {{"--port", ""}, "--port needs a port number (1 to 65535), not ''"},
      {{"--port="}, "--port needs a port number (1 to 65535), not ''"},
      {{"--port", "--no-browser"}, "--port needs a port number (1 to 65535), not '--no-browser'"},
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"--no-browser=yes"}, "unknown option '--no-browser=yes'"},
      {{"--PORT", "9091"}, "unknown option '--PORT'"},
      {{"-"}, "unknown option '-'"},
      {{"9091"}, "unexpected argument '9091'"},
      {{"--port", "9091", "extra"}, "unexpected argument 'extra'"},
      // A wrong argument is reported even beside --help: the invocation is wrong.
      {{"--help", "--bogus"}, "unknown option '--bogus'"},
      {{"--allow-group"}, "--allow-group needs a group name"},
      {{"--allow-group="}, "--allow-group needs a group name"},
      {{"--log-file"}, "--log-file needs a path"},
      {{"--log-file", ""}, "--log-file needs a path"},
      {{"--log-max-size"}, "--log-max-size needs a size in bytes"},
      {{"--log-max-size", "-1"}, "--log-max-size needs a size in bytes (a whole number, 0 or more), not '-1'"},
      {{"--log-max-size=10M"}, "--log-max-size needs a size in bytes (a whole number, 0 or more), not '10M'"},
      {{"--log-max-size", "18446744073709551616"},
       "--log-max-size needs a size in bytes (a whole number, 0 or more), not '18446744073709551616'"},
      {{"--log-max-old-files"}, "--log-max-old-files needs a number of files"},
      {{"--log-max-old-files", ""},
       "--log-max-old-files needs a number of files (a whole number, 0 or more), not ''"},
      {{"--log-max-old-files", "three"},
       "--log-max-old-files needs a number of files (a whole number, 0 or more), not 'three'"},
      {{"--on-event"}, "--on-event needs a command"},
      {{"--history-max-versions"}, "--history-max-versions needs a number of versions"},
      {{"--history-max-versions", "0"},
       "--history-max-versions needs a number of versions (a whole number, 1 or more), not '0'"},
      {{"--history-max-size=1k"}, "--history-max-size needs a size in bytes (a whole number, 1 or more), not '1k'"},
      {{"--start-server=yes"}, "unknown option '--start-server=yes'"},
      {{"--keep-running", "now"}, "unexpected argument 'now'"},
  };
  for (const auto& [args, error] : cases) {
    std::string line;
    for (const auto& a : args) line += "[" + a + "]";
    const auto parsed = parseOptions(args);
    // This doesn't end the test, so one run reports all rows that go wrong.
    EXPECT_FALSE(parsed.ok()) << line;
    EXPECT_EQ(parsed.status().message(), error) << line;
  }
}

// Mixes the two spellings, "--name value" and "--name=value", in one command line, to show that
// they can be combined and that no option swallows its neighbour.
TEST(Options, UnattendedLogAndEventOptions) {
  const auto parsed = parseOptions({"--start-server", "--keep-running", "--allow-group", "garrowin",
                                    "--allow-group=ops", "--allow-group", "garrowin", "--log-file",
                                    "/var/log/g.log", "--log-max-size=0", "--log-max-old-files", "18446744073709551615",
                                    "--on-event", "notify-send \"$GARROWIN_MESSAGE\"", "--history-max-versions", "50",
                                    "--history-max-size=1048576"});
  ASSERT_TRUE(parsed.ok()) << parsed.status().message();
  // A reference into parsed, which therefore has to stay alive for the checks below.
  const Options& o = parsed.value();
  EXPECT_EQ(o.action, Options::Action::Run);
  EXPECT_TRUE(o.startServer);
  EXPECT_TRUE(o.keepRunning);
  // Three mentions leave two groups: the second "garrowin" is dropped, and the order of first
  // mention is kept.
  EXPECT_EQ(o.allowGroups, (std::vector<std::string>{"garrowin", "ops"}));
  EXPECT_EQ(o.logFile, "/var/log/g.log");
  // Zero is a valid log size, whereas the history limits start at 1, as the table of bad
  // invocations shows.
  EXPECT_EQ(o.logMaxSize, 0u);
  // 18446744073709551615 is 2^64 - 1, the largest value that fits; it must arrive without wrapping
  // or being cut.
  EXPECT_EQ(o.logMaxOldFiles, UINT64_MAX);
  // The command is stored as given, with its quotes and the variable unexpanded.
  EXPECT_EQ(o.onEvent, "notify-send \"$GARROWIN_MESSAGE\"");
  EXPECT_EQ(o.historyMaxVersions, 50u);
  EXPECT_EQ(o.historyMaxSize, 1048576u);

  // An empty command line yields the defaults. The result is copied out of the temporary, so it
  // can be used after this statement.
  const Options defaults = parseOptions({}).value();
  EXPECT_FALSE(defaults.startServer || defaults.keepRunning || defaults.service);
  EXPECT_TRUE(defaults.allowGroups.empty() && defaults.logFile.empty() && defaults.onEvent.empty());
  // 10 MiB, that is 10 * 1024 * 1024 bytes; the history size below is 32 MiB.
  EXPECT_EQ(defaults.logMaxSize, 10485760u);
  EXPECT_EQ(defaults.logMaxOldFiles, 3u);
  EXPECT_EQ(defaults.historyMaxVersions, 1000u);
  EXPECT_EQ(defaults.historyMaxSize, 33554432u);

  EXPECT_EQ(parseOptions({"--install-service", "--port", "9191"}).value().action, Options::Action::InstallService);
  // The first action wins here too: a later --help doesn't turn an uninstall into a help request.
  EXPECT_EQ(parseOptions({"--uninstall-service", "--help"}).value().action, Options::Action::UninstallService);
  EXPECT_TRUE(parseOptions({"--service"}).value().service);
}

}  // namespace
