/*
 * Converts strings between UTF-8 and UTF-16 and turns Windows error codes into readable text. Each
 * conversion calls the API twice, first for the length and then to fill a string of that size.
 * describe relies on systemMessage, which fetches UTF-16 text and returns it through narrow.
 */
#include "platform/windows/text.h"

#include <windows.h>

namespace garrowin::platform::windows {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  // Without an output buffer the call only returns the length needed. The input size is given
  // explicitly, so no terminator is counted in n.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& utf16) {
  if (utf16.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::string systemMessage(unsigned long code) {
  wchar_t* text = nullptr;
  // No arguments are passed, so placeholders such as %1 must stay as they are in the text.
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                      FORMAT_MESSAGE_IGNORE_INSERTS;
  // English first, as the log is read beside English messages; the system's
  // own language where no English text is installed.
  DWORD n = ::FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0)
    n = ::FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0) return "system error " + std::to_string(code);
  // The system allocated this buffer, so it is copied before LocalFree releases it.
  std::wstring message(text, n);
  ::LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
    message.pop_back();
  return narrow(message);
}

std::string describe(const char* op, const std::string& path, unsigned long code) {
  return std::string(op) + " " + path + ": " + systemMessage(code);
}

bool isMissingError(unsigned long code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NETPATH;
}

}  // namespace garrowin::platform::windows
