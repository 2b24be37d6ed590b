// Linux: /proc/self/stat for the times and the resident pages, /proc/stat
// for the boot time the start is counted from, /proc/self/fd for the
// descriptors (as the Prometheus clients read them).
#include "platform/own_process.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace garrowin::platform {
namespace {

std::optional<std::string> readWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::int64_t> bootTime() {
  const auto stat = readWhole("/proc/stat");
  if (!stat) return std::nullopt;
  const std::size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoll(stat->c_str() + at + 7, nullptr, 10);
}

std::optional<std::uint64_t> openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  const int own = ::dirfd(dir);
  std::uint64_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) == own) continue;  // the listing's own descriptor
    ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

OwnProcessFigures ownProcessFigures() {
  OwnProcessFigures f;
  f.openDescriptors = openDescriptors();
  const auto stat = readWhole("/proc/self/stat");
  if (!stat) return f;
  // The command name may hold spaces and parentheses: the fields start
  // after its last ')', with the state (field 3).
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return f;
  std::istringstream rest(stat->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  // Fields 14 (utime), 15 (stime), 22 (starttime) and 24 (rss), counted from 3.
  if (fields.size() < 22) return f;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (ticks > 0) {
    const double utime = std::strtod(fields[11].c_str(), nullptr);
    const double stime = std::strtod(fields[12].c_str(), nullptr);
    f.cpuSeconds = (utime + stime) / static_cast<double>(ticks);
    if (const auto boot = bootTime())
      f.startTime = static_cast<double>(*boot) + std::strtod(fields[19].c_str(), nullptr) / static_cast<double>(ticks);
  }
  if (page > 0) f.residentBytes = std::strtoull(fields[21].c_str(), nullptr, 10) * static_cast<std::uint64_t>(page);
  return f;
}

}  // namespace garrowin::platform
