/*
 * Opens a URL by running the start command of cmd.exe without a console window, then waiting for
 * cmd.exe to end.
 */
#include "platform/desktop.h"

#include <windows.h>

#include "platform/windows/handle.h"
#include "platform/windows/text.h"

namespace garrowin::platform {

Status openUrl(const std::string& url) {
  // cmd from the system directory, never one lying in the current directory.
  wchar_t system[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH)
    return Status::failed("GetSystemDirectory: " + windows::systemMessage(::GetLastError()));
  const std::wstring cmd = std::wstring(system, n) + L"\\cmd.exe";
  std::wstring line = L"cmd /c start " + windows::widen(url);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, so it gets the mutable buffer of line, not a
  // constant.
  if (!::CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi)) {
    const DWORD err = ::GetLastError();
    return Status::error(windows::isMissingError(err) ? Status::Code::NotFound : Status::Code::Failed,
                         windows::describe("start", "cmd.exe", err), static_cast<int>(err));
  }
  // Both handles belong to the caller; the thread's is held only to be closed.
  windows::Handle process(pi.hProcess), thread(pi.hThread);
  ::WaitForSingleObject(process.get(), INFINITE);
  // The exit code is not read: success means cmd.exe was started.
  return {};
}

}  // namespace garrowin::platform
