#include "app/service_install.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "app/options.h"
#include "platform/files.h"
#include "platform/groups.h"
#include "platform/service_manager.h"

namespace garrowin {
namespace {

using Outcome = platform::ServiceChange::Outcome;

constexpr std::array<std::string_view, 7> kValueOptions = {"--port", "--allow-group", "--log-file",
                                                           "--log-max-size", "--log-max-old-files",
                                                           "--history-max-versions", "--history-max-size"};
constexpr std::array<std::string_view, 3> kFlags = {"--start-server", "--keep-running", "--no-browser"};
constexpr const char* kAllowed =
    "--port, --start-server, --keep-running, --allow-group, --log-file, --log-max-size, --log-max-old-files, "
    "--history-max-versions, --history-max-size";

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// `--port=8080` gives `--port`, and an argument without "=" is returned whole. The result is a
// view into `arg`, so it must not outlive it.
std::string_view optionName(const std::string& arg) {
  return std::string_view(arg).substr(0, arg.find('='));
}

}  // namespace

// The parse only validates. A second walk over the raw arguments then keeps what was given, in its
// order, and defaults are added for what was not. `--install-service --port 8080` becomes
// `--service --port 8080 --no-browser --allow-group`, the administrators' SID, `--log-file` and
// the default path.
Result<std::vector<std::string>> serviceArguments(const std::vector<std::string>& args,
                                                  const std::string& defaultLogFile, const std::string& currentDir) {
  // Whatever the console refuses, the service refuses with the same words.
  const Result<Options> parsed = parseOptions(args);
  if (!parsed.ok()) return parsed.status();
  const Options& options = parsed.value();
  std::vector<std::string> given;
  bool noBrowser = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--install-service") continue;
    const std::string_view name = optionName(arg);
    if (name == "--log-file") {
      // The parser has checked that a value follows.
      const std::string value = arg.size() == name.size() ? args[++i] : arg.substr(name.size() + 1);
      // The service will not start in the console's current folder, so a relative path is fixed
      // now. Both spellings come out as two separate arguments, which the search in installService
      // relies on.
      given.insert(given.end(), {"--log-file", platform::resolvePath(currentDir, value)});
    } else if (among(kValueOptions, name)) {
      // The separate form takes its value along at once; otherwise the next round would read
      // "8080" as an option and refuse it.
      given.push_back(arg);
      if (arg.size() == name.size()) given.push_back(args[++i]);
    } else if (among(kFlags, name) && arg.size() == name.size()) {
      if (arg == "--no-browser") noBrowser = true;
      given.push_back(arg);
    } else {
      // Reached by arguments that are valid in a console but have no place in a service, such as
      // `--help` or `--service`.
      return Status::failed(std::string(name) + " cannot be given to the service (it takes " + kAllowed + ")");
    }
  }
  std::vector<std::string> out;
  out.push_back("--service");
  out.insert(out.end(), given.begin(), given.end());
  // A service has no desktop to open a browser on.
  if (!noBrowser) out.push_back("--no-browser");
  // So that a local administrator's browser may use the panel of a manager
  // that runs as LocalSystem.
  if (options.allowGroups.empty()) out.insert(out.end(), {"--allow-group", kAdministratorsSid});
  // The parsed options, not the list, tell whether a log file was named, so both spellings count
  // and a given path is never overridden by the default.
  if (options.logFile.empty()) out.insert(out.end(), {"--log-file", defaultLogFile});
  return out;
}

int installService(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  const std::string folder = platform::dirName(platform::executablePath());
  const std::string logFile = platform::joinPath(folder, kServiceLogName);
  Result<std::vector<std::string>> service = serviceArguments(args, logFile, platform::currentDirectory());
  if (!service.ok()) {
    std::fprintf(err, "garrowin-gui: %s\n%s", service.status().message().c_str(), usageText());
    return 2;
  }
  // The arguments' check above has parsed them already.
  const Options options = parseOptions(args).value();
  // An unknown group would end every start of the service: it is found now.
  for (const std::string& name : options.allowGroups) {
    if (const Result<platform::Group> found = platform::resolveGroup(name); !found.ok()) {
      std::fprintf(err, "garrowin-gui: --allow-group: %s\n", found.status().message().c_str());
      return 2;
    }
  }
  platform::ServiceDefinition definition;
  definition.name = kServiceName;
  definition.displayName = kServiceDisplayName;
  definition.description = "Supervises the Garrowin protection server beside it and serves its control panel on "
                           "http://127.0.0.1:" + options.port + ".";
  definition.arguments = std::move(service.value());
  // What the service will write to, as registered.
  const auto given = std::find(definition.arguments.begin(), definition.arguments.end(), "--log-file");
  const std::string registeredLog = given + 1 < definition.arguments.end() ? *(given + 1) : logFile;
  const platform::ServiceChange done = platform::installService(definition);
  switch (done.outcome) {
    case Outcome::Done:
      break;
    case Outcome::NotAdministrator:
      std::fprintf(err,
                   "garrowin-gui: installing the service needs an administrator: run it in a console opened "
                   "with \"Run as administrator\" (%s)\n", done.message.c_str());
      return 1;
    case Outcome::Exists:
      std::fprintf(err,
                   "garrowin-gui: the service %s is already installed; nothing was changed. Remove it first "
                   "with: garrowin-gui --uninstall-service\n", kServiceName);
      return 1;
    default:
      std::fprintf(err, "garrowin-gui: the service %s was not installed: %s\n", kServiceName, done.message.c_str());
      return 1;
  }
  std::fprintf(out,
               "Installed the service %s (\"%s\"): it starts at boot as LocalSystem and is restarted 5 s after "
               "a failure.\nCommand line: %s\nLog file: %s\nStart it now with: sc start %s\n",
               kServiceName, kServiceDisplayName, done.commandLine.c_str(),
               registeredLog.c_str(), kServiceName);
  if (!done.note.empty()) std::fprintf(out, "Note: %s.\n", done.note.c_str());
  return 0;
}

// Anything beside the option itself is refused before the service is touched: `--uninstall-service
// --port 80` stops at `--port`. Repeating the option does no harm.
int uninstallService(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  for (const std::string& arg : args) {
    if (arg == "--uninstall-service") continue;
    std::fprintf(err, "garrowin-gui: --uninstall-service takes no other option, not '%s'\n%s", arg.c_str(),
                 usageText());
    return 2;
  }
  // Flushed at once, so that the line is visible while the service is still stopping and the call
  // has not yet returned.
  const platform::ServiceChange done = platform::uninstallService(kServiceName, [out] {
    std::fprintf(out, "Stopping the service %s...\n", kServiceName);
    std::fflush(out);
  });
  switch (done.outcome) {
    case Outcome::Done:
      break;
    case Outcome::Missing:
      std::fprintf(err, "garrowin-gui: the service %s is not installed\n", kServiceName);
      return 1;
    case Outcome::NotAdministrator:
      std::fprintf(err,
                   "garrowin-gui: removing the service needs an administrator: run it in a console opened "
                   "with \"Run as administrator\" (%s)\n", done.message.c_str());
      return 1;
    default:
      std::fprintf(err, "garrowin-gui: the service %s was not removed: %s\n", kServiceName, done.message.c_str());
      return 1;
  }
  // Removal and stopping are reported apart, because a service that was not running is removed
  // without being stopped.
  if (done.stopped) std::fprintf(out, "Stopped the service %s.\n", kServiceName);
  std::fprintf(out, "Removed the service %s.\n", kServiceName);
  return 0;
}

}  // namespace garrowin
