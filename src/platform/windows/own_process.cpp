// Windows: the process's times, its working set and its handle count, as
// the Prometheus clients read them there (handles stand for descriptors).
#include "platform/own_process.h"

#include <windows.h>
#include <psapi.h>

namespace garrowin::platform {
namespace {

std::uint64_t ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

constexpr double kTicksPerSecond = 1e7;                        // FILETIME counts 100 ns
constexpr std::uint64_t kEpochTicks = 116444736000000000ull;   // 1601-01-01 to 1970-01-01

}  // namespace

OwnProcessFigures ownProcessFigures() {
  OwnProcessFigures f;
  const HANDLE self = ::GetCurrentProcess();
  FILETIME created{}, exited{}, kernel{}, user{};
  if (::GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    f.cpuSeconds = static_cast<double>(ticks(kernel) + ticks(user)) / kTicksPerSecond;
    if (ticks(created) >= kEpochTicks)
      f.startTime = static_cast<double>(ticks(created) - kEpochTicks) / kTicksPerSecond;
  }
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  if (::GetProcessMemoryInfo(self, &memory, sizeof memory)) f.residentBytes = memory.WorkingSetSize;
  // A running process always holds handles: a count of 0 is a system that
  // does not keep it (Wine), not a figure.
  DWORD handles = 0;
  if (::GetProcessHandleCount(self, &handles) && handles > 0) f.openDescriptors = handles;
  return f;
}

}  // namespace garrowin::platform
