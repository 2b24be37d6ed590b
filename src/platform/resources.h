// The CPU time and memory of a child's whole process group, read from the
// system at one instant.
//
// POSIX: the members are the processes whose group id is the child's pid,
// found by walking from the manager's own children (the child, and what the
// group left behind: the manager is their subreaper) down through
// /proc/<pid>/task/<tid>/children, so a sample reads a few files per member
// and none of the machine's other processes. Each member's /proc/<pid>/stat
// gives its times and resident size; nothing is reaped and no file that
// another account may keep private is read. Windows: the Job Object's
// accounting and the working sets of the processes in the job.
//
// Stateless: any thread may sample any group, as long as it holds the
// Process (on Windows the job handle lives in it).
#pragma once
#include <cstdint>

#include "platform/process.h"
#include "platform/status.h"

namespace garrowin::platform {

struct GroupUsage {
  // User and system CPU seconds. POSIX: of the group's processes alive (or
  // not yet reaped) now, with those of their children they have waited for;
  // Windows: of every process the job has held, ended ones included.
  double cpuSeconds = 0;
  // Resident memory (working sets), summed over the processes: pages that
  // several of them share count once for each.
  std::uint64_t residentBytes = 0;
  // Processes in the group now (an unreaped leader's zombie counts on POSIX).
  int processes = 0;
};

// Reads the figures of `process`'s group; a group that has emptied reads as
// zero processes. Fails only when the system refuses the figures as a whole.
Status sampleGroup(const Process& process, GroupUsage& usage);

}  // namespace garrowin::platform
