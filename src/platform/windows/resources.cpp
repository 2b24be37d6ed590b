#include "platform/resources.h"

#include <windows.h>
// After windows.h, which it needs. PSAPI 2: the call lives in kernel32.
#include <psapi.h>

#include <cstddef>
#include <string>

#include "platform/windows/text.h"

namespace garrowin::platform {
namespace {

// 100-nanosecond units, as the job's accounting counts them.
double seconds(const LARGE_INTEGER& ticks) { return static_cast<double>(ticks.QuadPart) / 1e7; }

// The working set of one process of the job; 0 when it is gone or refused.
std::uint64_t workingSet(ULONG_PTR pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid));
  if (!h) return 0;
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  const BOOL got = ::GetProcessMemoryInfo(h, &counters, sizeof counters);
  ::CloseHandle(h);
  return got ? static_cast<std::uint64_t>(counters.WorkingSetSize) : 0;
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
  std::string storage(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + room * sizeof(ULONG_PTR), '\0');
  auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(storage.data());
  if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, static_cast<DWORD>(storage.size()),
                                   nullptr) &&
      ::GetLastError() != ERROR_MORE_DATA)
    return {};
  for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) usage.residentBytes += workingSet(list->ProcessIdList[i]);
  return {};
}

}  // namespace garrowin::platform
