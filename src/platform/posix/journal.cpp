#include "platform/journal.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace garrowin::platform {

bool stdoutIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char rest = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat st{};
  if (::fstat(1, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

std::size_t writeStdoutNoWait(std::string_view text) {
  std::size_t done = 0;
  bool socket = true;
  while (done < text.size()) {
    // The journal's end is a stream socket: a send that does not wait leaves
    // the descriptor's own flags alone. Anything else (a file) is written.
    const ssize_t n = socket ? ::send(1, text.data() + done, text.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                             : ::write(1, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == ENOTSOCK && socket) {
      socket = false;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // full (EAGAIN), or gone
    }
  }
  return done;
}

}  // namespace garrowin::platform
