#include "platform/desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/path_search.h"

extern char** environ;

namespace garrowin::platform {

Status openUrl(const std::string& url) {
  const char* path = std::getenv("PATH");
  const Result<std::string> found = posix::findInPath("xdg-open", path ? path : "/usr/local/bin:/usr/bin:/bin");
  if (!found.ok()) return Status::error(Status::Code::NotFound, "xdg-open: not found in PATH", ENOENT);
  const std::string& opener = found.value();

  // The opener and the browser it starts must not hold our descriptors or
  // inherit our blocked signals, and their chatter stays off our console.
  // A session of their own: the browser belongs to the operator, and what
  // the terminal sends to the manager (Ctrl+C, hang-up) must not reach it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string arg0 = opener, arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, opener.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Status::failed("posix_spawn " + opener + ": " + std::strerror(rc), rc);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Once the manager is a child subreaper (see spawnProcess), a browser that
  // outlives the opener becomes our child; it stays in the opener's group
  // (the group id is the opener's pid), so it is reaped when it ends. This
  // waits on the opener's own thread, which nothing else waits for.
  while (::waitpid(-pid, &status, 0) > 0 || errno == EINTR) {
  }
  return {};
}

}  // namespace garrowin::platform
