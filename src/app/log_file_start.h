// --log-file: the file is opened before anything is bound or started, so
// that a path that cannot be opened ends the manager at once.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "app/options.h"
#include "manager/log_file.h"

namespace garrowin {

struct GUI;

// Opens the file of `options` (it must name one), writes the start line
// (the version and `args`, the command line after the program's name),
// starts the writer and makes the file a consumer of `gui`'s log and the
// source of its drop count. A failure's message is the one line that says
// so, naming the path.
Result<std::unique_ptr<LogFile>> startLogFile(const Options& options, const std::vector<std::string>& args,
                                              GUI& gui, const std::string& version = GARROWIN_VERSION);

// The start line: "Garrowin Manager 1.2.3 started; options: --log-file x.log;
// log file rotated past 10485760 bytes, 3 old files kept".
std::string logFileStartLine(const Options& options, const std::vector<std::string>& args,
                             const std::string& version = GARROWIN_VERSION);

}  // namespace garrowin
