// Garrowin Manager: supervises the protection server and serves its control
// panel on http://127.0.0.1:9090 (or the port of --port). The options are
// those of app/options.h; of the environment it reads only what a service
// manager puts there (platform/service_manager.h, platform/journal.h).
//
// It parses the command line and dispatches: the help, the version, the
// Windows service's install and uninstall, --reload, the check of a swap,
// or the manager itself, which app/run.h assembles, runs and ends (under the
// Windows service manager through platform::runService). On Linux the main
// thread then serves the spawner for good (platform/image_swap.h), and an
// image started by a swap takes the last image's state before any thread.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/manager_swap.h"
#include "app/options.h"
#include "app/run.h"
#include "app/service_install.h"
#include "platform/arguments.h"
#include "platform/files.h"
#include "platform/groups.h"
#include "platform/image_swap.h"
#include "platform/service_manager.h"
#include "platform/signals.h"

namespace platform = garrowin::platform;

// A second build of this file with another version stands for a newer
// installed binary in the swap's tests.
#ifdef GARROWIN_IMAGE_VERSION
constexpr const char* kVersion = GARROWIN_IMAGE_VERSION;
#else
constexpr const char* kVersion = GARROWIN_VERSION;
#endif

int main(int argc, char** argv) {
  // Before any thread exists (it changes the environment): no child may
  // inherit the service manager's socket or watchdog.
  garrowin::platform::takeServiceManagerEnvironment();
  // A command line that is wrong starts nothing: no thread, no listener.
  std::vector<std::string> args = platform::programArguments(argc, argv);
  // The swap's hidden options are never the operator's.
  const garrowin::TakeOverArguments hidden = garrowin::takeOverArguments(args);
  if (hidden.canTakeOver) return garrowin::answerCanTakeOver(*hidden.canTakeOver, stdout);
  const auto parsed = garrowin::parseOptions(args);
  if (!parsed.ok()) {
    std::fprintf(stderr, "garrowin-gui: %s\n%s", parsed.status().message().c_str(), garrowin::usageText());
    return 2;
  }
  const garrowin::Options& options = parsed.value();
  if (options.action == garrowin::Options::Action::Help) {
    std::fputs(garrowin::usageText(), stdout);
    return 0;
  }
  if (options.action == garrowin::Options::Action::Version) {
    std::printf("garrowin-gui %s\n", kVersion);
    return 0;
  }
  if (options.action == garrowin::Options::Action::Reload) {
    if (!platform::imageSwapSupported()) {
      std::fprintf(stderr,
                   "garrowin-gui: --reload is for Linux; on Windows the service cannot switch in place: restart "
                   "it\n");
      return 2;
    }
    return garrowin::reloadManager(options.port, stdout, stderr);
  }
  const bool serviceAction = options.service || options.action == garrowin::Options::Action::InstallService ||
                             options.action == garrowin::Options::Action::UninstallService;
  if (serviceAction && !platform::serviceOptionsSupported()) {
    std::fprintf(stderr, "garrowin-gui: the service options are for Windows; on Linux, use the systemd unit\n%s",
                 garrowin::usageText());
    return 2;
  }
  if (options.action == garrowin::Options::Action::InstallService)
    return garrowin::installService(args, stdout, stderr);
  if (options.action == garrowin::Options::Action::UninstallService)
    return garrowin::uninstallService(args, stdout, stderr);

  // An unknown group is a wrong command line too.
  std::vector<garrowin::platform::Group> allowGroups;
  for (const std::string& name : options.allowGroups) {
    garrowin::platform::Group group;
    const garrowin::Status found = garrowin::platform::resolveGroup(name, &group);
    if (!found.ok()) {
      std::fprintf(stderr, "garrowin-gui: --allow-group: %s\n%s", found.message().c_str(),
                   found.notFound() ? garrowin::usageText() : "");
      return found.notFound() ? 2 : 1;
    }
    allowGroups.push_back(group);
  }

  // The configuration and the protection server are looked for beside the
  // executable.
  const std::string exe = platform::executablePath();
  garrowin::RunContext context{args, std::move(allowGroups), exe.empty() ? std::string() : platform::dirName(exe)};
  context.version = kVersion;
  context.installedPath = exe;
  if (hidden.takeOver) {
    // Before any thread: an image that cannot take over goes back to the last one.
    garrowin::Result<garrowin::TakenOver> taken =
        garrowin::takeOver(hidden, kVersion, argc > 0 ? argv[0] : "garrowin-gui", args);
    if (!taken.ok()) {
      std::fprintf(stderr, "garrowin-gui: %s\n", taken.status().message().c_str());
      return 1;
    }
    context.installedPath = taken.value().state.installedPath;
    context.takenOver = std::make_shared<const garrowin::TakenOver>(std::move(taken.value()));
  }

  // Before any thread exists, so that every thread inherits the mask.
  platform::blockShutdownSignals();
  if (!options.service && platform::imageSwapSupported()) {
    platform::serveChildrenOnMainThread([&options, &context] {
      const int status = garrowin::Run(options, context);
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(status);
    });
  }
  if (!options.service) return garrowin::Run(options, context);
  int status = 0;
  const garrowin::Status connected =
      platform::runService(garrowin::kServiceName, [&options, &context] { return garrowin::Run(options, context); },
                           &status);
  if (connected.notFound()) {
    std::fprintf(stderr,
                 "garrowin-gui: --service is for the service manager only; start the service with "
                 "'sc start %s', or run garrowin-gui without --service\n",
                 garrowin::kServiceName);
    return 1;
  }
  if (!connected.ok()) {
    std::fprintf(stderr, "garrowin-gui: %s\n", connected.message().c_str());
    return 1;
  }
  return status;
}
