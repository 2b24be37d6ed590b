// The manager as a service of its own (Windows): the command line it is
// registered with, and the console side of --install-service and
// --uninstall-service. The service itself runs through main's --service.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "platform/status.h"

namespace garrowin {

inline constexpr char kServiceName[] = "GarrowinManager";
inline constexpr char kServiceDisplayName[] = "Garrowin Manager";
// Administrators by its well-known SID: the name is localised.
inline constexpr char kAdministratorsSid[] = "S-1-5-32-544";
// The log file's name beside the .exe when no --log-file is given.
inline constexpr char kServiceLogName[] = "garrowin-manager.log";

// The service's arguments after its .exe's path, or the refusal whose
// message is the one line saying what is wrong (exit status 2).
// From `args`, the command line after the program's name (with
// --install-service): "--service", the options given (only --port,
// --start-server, --keep-running, --no-browser, --allow-group and the log
// options are taken), then "--no-browser" unless given, "--allow-group
// S-1-5-32-544" when no group is given and "--log-file `defaultLogFile`"
// when no log file is. A relative --log-file is made absolute from
// `currentDir`, the installer's working directory: the service's own is
// the system folder. Groups are not looked up here.
Result<std::vector<std::string>> serviceArguments(const std::vector<std::string>& args,
                                                  const std::string& defaultLogFile, const std::string& currentDir);

// --install-service with `args`: registers the service and says what it
// registered on `out`. Returns the exit status: 0, 1 (not an administrator,
// already installed, or the system refused; nothing changed) or 2 (a bad or
// disallowed option, an unknown group), with one line on `err`.
int installService(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// --uninstall-service: stops the service when it runs, removes it and says
// so. Returns 0, 1 (not installed, not an administrator, the system refused)
// or 2 (another option was given).
int uninstallService(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace garrowin
