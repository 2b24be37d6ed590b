#include "platform/memory_file.h"

namespace garrowin::platform {

// No file to send from: replies go out from the program's own bytes.
std::shared_ptr<const MemoryFile> MemoryFile::create(std::string_view) { return nullptr; }

MemoryFile::~MemoryFile() = default;

}  // namespace garrowin::platform
