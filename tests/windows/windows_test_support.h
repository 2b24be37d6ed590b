// What the Windows tests share: where the test program and its child
// fixture are, a file's bytes, a wait on a condition, and whether a process
// still runs. Any thread.
#pragma once
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/windows/text.h"

namespace windows_testing {

inline std::string ownDir() { return garrowin::platform::dirName(garrowin::platform::executablePath()); }
inline std::string childPath() { return garrowin::platform::joinPath(ownDir(), "fixtures\\win_child.exe"); }

// The whole file (UTF-8 path), "" when it cannot be read.
inline std::string readText(const std::string& path) {
  std::ifstream f(std::filesystem::path(garrowin::platform::windows::widen(path)), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Until `condition` holds or `limit` passes; the condition's last answer.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

inline bool processAlive(DWORD pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return false;
  const bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return alive;
}

}  // namespace windows_testing
