/*
 * Finds the program file to run and builds the single command-line string that Windows passes to a
 * new process. resolveProgram tries the name as a path, or in each absolute folder of the list,
 * with complete supplying extensions; quoteArgument and buildCommandLine then make text that the
 * usual argument split takes apart again. The batch-file and cmd tests are separate questions for
 * the caller, since cmd.exe reads a line by other rules.
 */
#include "platform/windows/command_line.h"

#include <windows.h>

#include <cwctype>

namespace garrowin::platform::windows {
namespace {

std::vector<std::wstring> split(const std::wstring& list) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  // Empty entries are dropped: "a;;b" gives a and b. At the last part end is the size, so start
  // passes it and the loop ends.
  while (start <= list.size()) {
    std::size_t end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    if (end > start) parts.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool isRegularFile(const std::wstring& path) {
  const DWORD a = ::GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool hasExtension(const std::wstring& path) {
  const std::size_t dot = path.find_last_of(L'.');
  // A dot counts only after the last separator: "C:\v1.2\tool" has no extension,
  // "C:\v1.2\tool.exe" has one.
  const std::size_t sep = path.find_last_of(L"\\/");
  return dot != std::wstring::npos && (sep == std::wstring::npos || dot > sep);
}

bool isAbsolute(const std::wstring& dir) {
  return (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
         (dir.size() >= 2 && dir[0] == L'\\' && dir[1] == L'\\');
}

// Returns an empty string when no file fits. A name with an extension is tried only as it stands;
// otherwise the first match in the list's order wins.
std::wstring complete(const std::wstring& program, const std::wstring& pathExt) {
  if (hasExtension(program)) return isRegularFile(program) ? program : L"";
  const std::wstring exts = pathExt.empty() ? L".COM;.EXE;.BAT;.CMD" : pathExt;
  for (const std::wstring& ext : split(exts)) {
    const std::wstring candidate = program + ext;
    if (isRegularFile(candidate)) return candidate;
  }
  return L"";
}

}  // namespace

std::wstring quoteArgument(const std::wstring& arg) {
  // An empty argument must still be quoted, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; elsewhere
    // they stand for themselves.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');  // before the closing quote
  out += L'"';
  return out;
}

std::wstring buildCommandLine(const std::wstring& program, const std::vector<std::wstring>& args) {
  std::wstring line = quoteArgument(program);
  for (const std::wstring& a : args) line += L" " + quoteArgument(a);
  return line;
}

bool unsafeForCmd(const std::wstring& text) {
  // The double quote is in the set because cmd.exe does not take the backslash that quoteArgument
  // puts before it as an escape.
  return text.find_first_of(L"%^&|<>\"\r\n") != std::wstring::npos;
}

bool isBatchFile(const std::wstring& path) {
  // Without this, size() - 4 would wrap round and substr would throw.
  if (path.size() < 4) return false;
  std::wstring ext = path.substr(path.size() - 4);
  for (wchar_t& c : ext) c = static_cast<wchar_t>(std::towlower(c));
  return ext == L".bat" || ext == L".cmd";
}

Result<std::wstring> resolveProgram(const std::wstring& program, const std::wstring& pathExt,
                                    const std::wstring& pathList) {
  // A name with a separator or colon is a path already, so the folder list is not searched for it.
  if (program.find_first_of(L"\\/:") != std::wstring::npos) {
    std::wstring found = complete(program, pathExt);
    if (!found.empty()) return found;
    return Status::error(Status::Code::NotFound, "executable file not found in %PATHEXT%", ERROR_FILE_NOT_FOUND);
  }
  for (const std::wstring& dir : split(pathList)) {
    if (!isAbsolute(dir)) continue;  // never the current directory
    std::wstring found = complete(dir + L"\\" + program, pathExt);
    if (!found.empty()) return found;
  }
  return Status::error(Status::Code::NotFound, "executable file not found in %PATH%", ERROR_FILE_NOT_FOUND);
}

}  // namespace garrowin::platform::windows
