#include "platform/arguments.h"

namespace garrowin::platform {

// Arguments are bytes here, UTF-8 in any locale the manager runs in.
std::vector<std::string> programArguments(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace garrowin::platform
