// How a child's exit code reads in the log, the same on every system.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace garrowin::platform {

// "exit status 3". Codes of 65536 and above are written in hexadecimal
// ("exit status 0xc0000005"): on Windows such codes are status values that
// are read in that form. A POSIX wait status carries only 8 bits of code,
// so there every code is decimal.
inline std::string describeExitCode(std::uint32_t code) {
  char text[32];
  if (code < 65536) std::snprintf(text, sizeof text, "exit status %u", static_cast<unsigned>(code));
  else std::snprintf(text, sizeof text, "exit status 0x%x", static_cast<unsigned>(code));
  return text;
}

}  // namespace garrowin::platform
