/*
 * Copies bytes into an anonymous in-memory file, seals it against change and shares it through an
 * object whose destructor closes the descriptor.
 */
#include "platform/memory_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace garrowin::platform {

std::shared_ptr<const MemoryFile> MemoryFile::create(std::string_view bytes) {
  const int fd = ::memfd_create("garrowin-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A short write resumes at `done`: after 4096 of 10000 bytes, the next call writes 5904 at
    // offset 4096.
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying without progress could loop forever.
    if (n <= 0) {
      ::close(fd);
      return nullptr;
    }
    done += static_cast<std::size_t>(n);
  }
  // Sealed, so that what was checked once is what every reply sends.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<const MemoryFile>(fd, bytes.size());
}

MemoryFile::~MemoryFile() { ::close(static_cast<int>(handle_)); }

}  // namespace garrowin::platform
