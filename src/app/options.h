// The command line of garrowin-gui: what to do, on which port, and whether
// to ask the desktop to open the page. Pure string work, so every rule is
// tested on its own; nothing here prints or exits.
#pragma once
#include <string>
#include <vector>

namespace garrowin {

struct Options {
  enum class Action { Run, Help, Version };
  Action action = Action::Run;
  std::string port = "9090";  // decimal, 1 to 65535, without leading zeros
  bool openBrowser = true;
};

// Either the options or, when `error` is not empty, the one line (without
// its line break) that says what is wrong with the command line.
struct ParsedOptions {
  Options options;
  std::string error;
};

// `args` are the arguments after the program's name:
//   --port N | --port=N   listen on 127.0.0.1:N instead of 9090
//   --no-browser          do not ask the desktop to open the page
//   --help, --version     the first of them given is the action
// With none, the options are the defaults above.
ParsedOptions parseOptions(const std::vector<std::string>& args);

// The usage text, ending with a line break.
const char* usageText();

}  // namespace garrowin
