#include "app/options.h"

#include <string_view>

namespace garrowin {

namespace {

// The port as the listener and the Host check will spell it, or "" when
// `text` is not a whole number from 1 to 65535. Leading zeros are refused:
// "09090" would be a banner and a Host that the listener never answers to.
std::string portNumber(std::string_view text) {
  if (text.empty() || text.size() > 5 || text[0] == '0') return "";
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return "";
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535 ? std::string(text) : "";
}

ParsedOptions failure(std::string message) { return ParsedOptions{Options{}, std::move(message)}; }

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  Options options;
  bool actionChosen = false;
  auto choose = [&](Options::Action action) {
    if (!actionChosen) options.action = action;
    actionChosen = true;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      choose(Options::Action::Help);
    } else if (arg == "--version") {
      choose(Options::Action::Version);
    } else if (arg == "--no-browser") {
      options.openBrowser = false;
    } else if (arg == "--port" || arg.rfind("--port=", 0) == 0) {
      std::string value;
      if (arg == "--port") {
        if (i + 1 == args.size()) return failure("--port needs a port number (1 to 65535)");
        value = args[++i];
      } else {
        value = arg.substr(7);
      }
      options.port = portNumber(value);
      if (options.port.empty())
        return failure("--port needs a port number (1 to 65535), not '" + value + "'");
    } else if (arg.rfind("-", 0) == 0) {
      return failure("unknown option '" + arg + "'");
    } else {
      return failure("unexpected argument '" + arg + "'");
    }
  }
  return ParsedOptions{options, ""};
}

const char* usageText() {
  return "Usage: garrowin-gui [--port N] [--no-browser]\n"
         "       garrowin-gui --help | --version\n"
         "Supervises the Garrowin protection server beside it and serves its control\n"
         "panel on http://127.0.0.1:9090.\n"
         "  --port N       listen on 127.0.0.1:N instead (1 to 65535)\n"
         "  --no-browser   do not ask the desktop to open the panel\n"
         "  --help         show this text\n"
         "  --version      show the version\n";
}

}  // namespace garrowin
