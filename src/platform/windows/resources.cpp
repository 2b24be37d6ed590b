#include "platform/resources.h"

#include <windows.h>
// After windows.h, which it needs. PSAPI 2: the call lives in kernel32.
#include <psapi.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/windows/text.h"

namespace garrowin::platform {
namespace {

// 100-nanosecond units, as the job's accounting counts them.
double seconds(const LARGE_INTEGER& ticks) { return static_cast<double>(ticks.QuadPart) / 1e7; }

double seconds(const FILETIME& t) {
  return static_cast<double>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
}

struct ProcessFigures {
  std::uint64_t workingSet = 0;
  double cpuSeconds = 0;
};

// The working set and CPU time of one process of the job; nothing when it is
// gone or refused.
ProcessFigures figuresOf(ULONG_PTR pid) {
  ProcessFigures f;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid));
  if (!h) return f;
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (::GetProcessMemoryInfo(h, &counters, sizeof counters)) f.workingSet = counters.WorkingSetSize;
  FILETIME created, exited, kernel, user;
  if (::GetProcessTimes(h, &created, &exited, &kernel, &user)) f.cpuSeconds = seconds(kernel) + seconds(user);
  ::CloseHandle(h);
  return f;
}

}  // namespace

Status sampleGroup(const Process& process, GroupUsage& usage) {
  usage = {};
  HANDLE job = static_cast<HANDLE>(process.group().job);
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                   nullptr)) {
    const DWORD e = ::GetLastError();
    return Status::failed("job accounting: " + windows::systemMessage(e), static_cast<int>(e));
  }
  usage.cpuSeconds = seconds(accounting.TotalUserTime) + seconds(accounting.TotalKernelTime);
  usage.processes = static_cast<int>(accounting.ActiveProcesses);

  // The list is asked for with room for every active process and a few
  // more that may join meanwhile; a list that still does not fit is read as
  // far as it goes (its working sets undercount, its count stays right).
  const std::size_t room = accounting.ActiveProcesses + 16;
  // Whole ULONG_PTRs, so the list is aligned as its members need.
  std::vector<ULONG_PTR> storage(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) / sizeof(ULONG_PTR) + room + 1);
  auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(storage.data());
  if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list,
                                   static_cast<DWORD>(storage.size() * sizeof(ULONG_PTR)), nullptr) &&
      ::GetLastError() != ERROR_MORE_DATA)
    return {};
  double live = 0;
  for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
    const ProcessFigures f = figuresOf(list->ProcessIdList[i]);
    usage.residentBytes += f.workingSet;
    live += f.cpuSeconds;
  }
  // The job's total holds its live processes' times and those of the ended
  // ones, so it is never below their sum; Wine fills in no job times at all,
  // and there the live processes' own times are what can be had.
  if (live > usage.cpuSeconds) usage.cpuSeconds = live;
  return {};
}

}  // namespace garrowin::platform
