// The command line of garrowin-gui: what to do, on which port, whether to
// ask the desktop to open the page, and what to do unattended. Pure string
// work, so every rule is tested on its own; nothing here prints, exits or
// looks anything up (an unknown group is found out by the caller).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

namespace garrowin {

struct Options {
  enum class Action { Run, Help, Version, InstallService, UninstallService, Reload };
  Action action = Action::Run;
  std::string port = "9090";  // decimal, 1 to 65535, without leading zeros
  bool openBrowser = true;
  // Unattended start: the server is started once the listener is up, and
  // the Keep running switch is on from the start.
  bool startServer = false;
  bool keepRunning = false;
  // Groups whose members the panel serves as the manager's own account, in
  // the order given, each once.
  std::vector<std::string> allowGroups;
  // The log file ("" : none), the size past which it is rotated (0 : never)
  // and how many rotated files are kept.
  std::string logFile;
  std::uint64_t logMaxSize = 10485760;
  std::uint64_t logMaxOldFiles = 3;
  // The configuration history's bounds: how many versions and how many
  // bytes of their texts are kept (beside the configuration, on disk).
  std::uint64_t historyMaxVersions = 1000;
  std::uint64_t historyMaxSize = 33554432;
  // The operator's command for each supervision event ("" : none).
  std::string onEvent;
  // Run under the system's service manager (Windows: its dispatcher).
  bool service = false;
};

// `args` are the arguments after the program's name; an option with a value
// takes it as the next argument or after "=":
//   --port N               listen on 127.0.0.1:N instead of 9090
//   --no-browser           do not ask the desktop to open the page
//   --start-server         start the server once the panel is served
//   --keep-running         the Keep running switch on from the start
//   --allow-group NAME     serve the group's members too (repeatable)
//   --log-file PATH        append every log line to PATH
//   --log-max-size BYTES   rotate PATH past this size (0: never)
//   --log-max-old-files N  rotated files kept
//   --history-max-versions N     configuration versions kept (1 or more)
//   --history-max-size BYTES     bytes of their texts kept (1 or more)
//   --on-event COMMAND     run COMMAND at each supervision event
//   --service              run under the service manager
//   --reload               ask the manager on --port to switch to its installed binary
//   --install-service, --uninstall-service, --help, --version
//                          the first of them given is the action
// With none, the options are the defaults above. A refusal's message is the
// one line (without its line break) that says what is wrong.
Result<Options> parseOptions(const std::vector<std::string>& args);

// The usage text, ending with a line break.
const char* usageText();

}  // namespace garrowin
