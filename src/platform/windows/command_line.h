// Building a Windows command line and finding the program to run (not part
// of the platform interface). Pure string work apart from the file lookups,
// so the rules can be tested on their own.
#pragma once
#include <string>
#include <vector>

#include "platform/status.h"

namespace garrowin::platform::windows {

// `arg` quoted so that CommandLineToArgvW (and the C runtime) give it back
// unchanged: quotes around it when it is empty or holds white space or a
// quote, backslashes doubled only where they precede a quote.
std::wstring quoteArgument(const std::wstring& arg);

// The whole command line for `program` and `args`.
std::wstring buildCommandLine(const std::wstring& program, const std::vector<std::wstring>& args);

// Characters that cmd.exe re-reads even inside quotes; a batch file's
// arguments holding any of them are refused rather than run as commands.
bool unsafeForCmd(const std::wstring& text);

// True for a ".bat" or ".cmd" file name (any case).
bool isBatchFile(const std::wstring& path);

// The file to launch for `program`: a name with an extension is taken as it
// is; one without gets the first extension of PATHEXT (";"-separated) that
// names an existing file that is not a directory, the bare file never being
// launched. A name without a directory part is looked for in the absolute
// entries of PATH only. NotFound (ERROR_FILE_NOT_FOUND) when nothing fits:
// "executable file not found in %PATH%" for a name that was searched for,
// "... in %PATHEXT%" for one with a directory part.
Result<std::wstring> resolveProgram(const std::wstring& program, const std::wstring& pathExt,
                                    const std::wstring& pathList);

}  // namespace garrowin::platform::windows
