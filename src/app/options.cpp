#include "app/options.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "platform/image_swap.h"
#include "platform/service_manager.h"

namespace garrowin {

namespace {

// The port as the listener and the Host check will spell it, or "" when
// `text` is not a whole number from 1 to 65535. Leading zeros are refused:
// "09090" would be a banner and a Host that the listener never answers to.
std::string portNumber(std::string_view text) {
  // At most five digits means at most 99999, so the sum below cannot overflow. "65536" gets
  // through the loop and fails the last test, while "0" is already refused here as a leading zero.
  if (text.empty() || text.size() > 5 || text[0] == '0') return "";
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return "";
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535 ? std::string(text) : "";
}

// A non-negative decimal integer that fits 64 bits, or nothing.
std::optional<std::uint64_t> count(std::string_view text) {
  // The largest 64-bit number has 20 digits. Leading zeros are allowed here, unlike in a port:
  // "007" is 7.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. After the first 19
    // digits of 18446744073709551615 the value is 1844674407370955161: a last digit 5 gives
    // exactly that limit and passes, a 6 gives a limit one lower and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Status failure(std::string message) { return Status::failed(std::move(message)); }

}  // namespace

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options options;
  bool actionChosen = false;
  auto choose = [&](Options::Action action) {
    if (!actionChosen) options.action = action;
    actionChosen = true;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // `--name VALUE` or `--name=VALUE`: the value, or an error when missing.
    std::string value;
    std::string missing;
    auto takes = [&](std::string_view name) {
      if (arg == name) {
        if (i + 1 == args.size()) {
          missing = std::string(name);
        } else {
          value = args[++i];
        }
        return true;
      }
      if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 && arg[name.size()] == '=') {
        value = arg.substr(name.size() + 1);
        return true;
      }
      return false;
    };
    if (arg == "--help" || arg == "-h") {
      choose(Options::Action::Help);
    } else if (arg == "--version") {
      choose(Options::Action::Version);
    } else if (arg == "--reload") {
      choose(Options::Action::Reload);
    } else if (arg == "--install-service") {
      choose(Options::Action::InstallService);
    } else if (arg == "--uninstall-service") {
      choose(Options::Action::UninstallService);
    } else if (arg == "--service") {
      options.service = true;
    } else if (arg == "--no-browser") {
      options.openBrowser = false;
    } else if (arg == "--start-server") {
      options.startServer = true;
    } else if (arg == "--keep-running") {
      options.keepRunning = true;
    } else if (takes("--port")) {
      if (!missing.empty()) return failure("--port needs a port number (1 to 65535)");
      options.port = portNumber(value);
      if (options.port.empty())
        return failure("--port needs a port number (1 to 65535), not '" + value + "'");
    } else if (takes("--allow-group")) {
      if (!missing.empty() || value.empty()) return failure("--allow-group needs a group name");
      if (std::find(options.allowGroups.begin(), options.allowGroups.end(), value) == options.allowGroups.end())
        options.allowGroups.push_back(value);
    } else if (takes("--log-file")) {
      if (!missing.empty() || value.empty()) return failure("--log-file needs a path");
      options.logFile = value;
    } else if (takes("--log-max-size") || takes("--log-max-old-files")) {
      const std::string name = arg.substr(0, arg.find('='));
      const char* what = name == "--log-max-size" ? "a size in bytes" : "a number of files";
      if (!missing.empty()) return failure(missing + " needs " + what);
      const auto n = count(value);
      if (!n) return failure(name + " needs " + what + " (a whole number, 0 or more), not '" + value + "'");
      (name == "--log-max-size" ? options.logMaxSize : options.logMaxOldFiles) = *n;
    } else if (takes("--history-max-versions") || takes("--history-max-size")) {
      const std::string name = arg.substr(0, arg.find('='));
      const bool versions = name == "--history-max-versions";
      const char* what = versions ? "a number of versions" : "a size in bytes";
      if (!missing.empty()) return failure(missing + " needs " + what);
      const auto n = count(value);
      if (!n || *n == 0) return failure(name + " needs " + what + " (a whole number, 1 or more), not '" + value + "'");
      (versions ? options.historyMaxVersions : options.historyMaxSize) = *n;
    } else if (takes("--on-event")) {
      if (!missing.empty() || value.empty()) return failure("--on-event needs a command");
      options.onEvent = value;
    } else if (arg.rfind("-", 0) == 0) {
      return failure("unknown option '" + arg + "'");
    } else {
      return failure("unexpected argument '" + arg + "'");
    }
  }
  return options;
}

const char* usageText() {
  // The service lines only where the service options work.
  static const std::string text = [] {
    const bool service = platform::serviceOptionsSupported();
    std::string t =
        "Usage: garrowin-gui [--port N] [--no-browser] [--start-server] [--keep-running]\n"
        "                    [--allow-group NAME]... [--log-file PATH [--log-max-size BYTES]\n"
        "                    [--log-max-old-files N]] [--on-event COMMAND]\n"
        "                    [--history-max-versions N] [--history-max-size BYTES]\n";
    if (service) t += "       garrowin-gui --install-service [OPTIONS] | --uninstall-service\n";
    if (platform::imageSwapSupported()) t += "       garrowin-gui --reload [--port N]\n";
    t += "       garrowin-gui --help | --version\n"
         "Supervises the Garrowin protection server beside it and serves its control\n"
         "panel on http://127.0.0.1:9090.\n"
         "  --port N               listen on 127.0.0.1:N instead (1 to 65535)\n"
         "  --no-browser           do not ask the desktop to open the panel\n"
         "  --start-server         start the protection server once the panel is served\n"
         "  --keep-running         turn the Keep running switch on from the start\n"
         "  --allow-group NAME     serve the members of group NAME too (repeatable);\n"
         "                         membership means control of the protection server\n"
         "  --log-file PATH        append every log line to PATH\n"
         "  --log-max-size BYTES   rotate the log file past this size (default 10485760;\n"
         "                         0: never)\n"
         "  --log-max-old-files N  rotated log files kept (default 3)\n"
         "  --on-event COMMAND     run COMMAND at each supervision event\n"
         "  --history-max-versions N\n"
         "                         configuration versions kept in the history beside\n"
         "                         the configuration (default 1000)\n"
         "  --history-max-size BYTES\n"
         "                         bytes of their texts kept (default 33554432)\n";
    if (service)
      t += "  --install-service      register the Windows service GarrowinManager (run in an\n"
           "                         administrator's console); it takes --port,\n"
           "                         --start-server, --keep-running, --allow-group, the\n"
           "                         log options and the history's bounds, and adds\n"
           "                         --no-browser, --allow-group S-1-5-32-544\n"
           "                         (Administrators) and a log file beside the .exe\n"
           "                         unless given\n"
           "  --uninstall-service    stop the service if it runs, and remove it\n"
           "  --service              run as that service (for the service manager only)\n";
    if (platform::imageSwapSupported())
      t += "  --reload               switch the manager serving on --port to the binary\n"
           "                         installed at its path, keeping the protection server\n"
           "                         running; exit 0 when it switched, 1 when it kept itself\n";
    t += "  --help                 show this text\n"
         "  --version              show the version\n";
    return t;
  }();
  return text.c_str();
}

}  // namespace garrowin
