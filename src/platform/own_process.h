// What the manager's own process uses, in the sense of the Prometheus
// client libraries' process_* figures. Each figure is absent when the system
// would not tell. Safe from any thread; each call asks the system afresh.
#pragma once
#include <cstdint>
#include <optional>

namespace garrowin::platform {

struct OwnProcessFigures {
  std::optional<double> cpuSeconds;              // user and system time, whole process
  std::optional<std::uint64_t> residentBytes;    // resident set (Windows: working set)
  std::optional<std::uint64_t> openDescriptors;  // open file descriptors (Windows: handles)
  std::optional<double> startTime;               // seconds since the Unix epoch
};

OwnProcessFigures ownProcessFigures();

}  // namespace garrowin::platform
