/*
 * Brings the log file up in a fixed order: open it, write the start line, start the writer thread,
 * and then connect it to the log. A failure to open or to start returns before `gui` knows of the
 * file, so the object can simply be destroyed. The start line holds the arguments and the rotation
 * settings, so a log shows how its manager was run.
 */
#include "app/log_file_start.h"

#include "manager/gui.h"
#include "platform/clock.h"

namespace garrowin {
namespace {

// An argument as a shell would need it to read back the same.
std::string quoted(const std::string& arg) {
  // `x.log` stays bare, `my log` becomes `"my log"`, and an empty argument becomes `""`, so that
  // it can still be seen in the line.
  if (!arg.empty() && arg.find_first_of(" \t\"'\\") == std::string::npos) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string logFileStartLine(const Options& options, const std::vector<std::string>& args,
                             const std::string& version) {
  std::string line = std::string("Garrowin Manager ") + version + " started; options:";
  if (args.empty()) line += " none";
  // Appended piece by piece: GCC 12 at -O3 takes `"literal" + string` for
  // an overlapping copy (-Wrestrict).
  for (const std::string& a : args) {
    line += ' ';
    line += quoted(a);
  }
  line += "; log file ";
  if (options.logMaxSize == 0) {
    line += "never rotated";
  } else {
    line += "rotated past ";
    line += std::to_string(options.logMaxSize);
    line += " bytes, ";
    line += std::to_string(options.logMaxOldFiles);
    line += " old files kept";
  }
  return line;
}

Result<std::unique_ptr<LogFile>> startLogFile(const Options& options, const std::vector<std::string>& args,
                                              GUI& gui, const std::string& version) {
  LogFileSettings settings;
  settings.path = options.logFile;
  settings.maxSize = options.logMaxSize;
  settings.maxOldFiles = options.logMaxOldFiles;
  auto file = std::make_unique<LogFile>(settings, gui, platform::systemClock());
  if (const Status opened = file->open(); !opened.ok())
    return Status::failed("cannot open the log file " + opened.message(), opened.systemError());
  // Written before `gui` can send anything, so it comes ahead of this run's log lines.
  file->writeNote(logFileStartLine(options, args, version));
  if (const Status started = file->start(platform::startThread); !started.ok())
    return Status::failed("no thread for the log file " + options.logFile + ": " + started.message(),
                          started.systemError());
  gui.addLogConsumer(*file);
  // `gui` gets plain references: whoever owns the returned file must keep it alive while `gui` may
  // log or ask for the count.
  LogFile* counted = file.get();
  gui.setLogFileDropCount([counted] { return counted->droppedLines(); });
  return file;
}

}  // namespace garrowin
