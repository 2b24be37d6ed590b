// Replacing the running manager with another executable in the same
// process (the same PID), so that its children stay its children: the swap
// of an upgrade in place. Linux only; elsewhere imageSwapSupported() is
// false and the calls below fail.
//
// The rule that keeps the protection server alive across a swap: a child's
// parent-death signal follows the *thread* that forked it, and an exec ends
// every thread but its caller. So the exec runs on the thread that forks the
// children (the spawner), and that thread is the process's main thread,
// which is also the one left after an exec: main() hands the manager to a
// thread of its own and serves the spawner on the main thread for the
// process's life (serveChildrenOnMainThread). A child forked by the main
// thread of one image is then the child of the main thread of the next.
//
// What else crosses the exec: the signal mask and the pending signals (a
// shutdown signal that comes during the swap stays pending for the next
// image), the child subreaper setting, and exactly the descriptors handed
// over, whose close-on-exec flag is cleared for the exec only.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/status.h"

namespace garrowin::platform {

bool imageSwapSupported();

// Runs `manager` on a thread of its own (it must end the process itself)
// and serves the creation of children and replace() on the calling thread,
// which must be main()'s, forever. The manager's thread has only the
// shutdown signals blocked (platform/signals.h). Without a thread the
// manager runs on the calling thread and children are created as without
// this call. Call it with the shutdown signals blocked.
[[noreturn]] void serveChildrenOnMainThread(const std::function<void()>& manager);

// The running executable's file, opened for the way back: a descriptor
// without close-on-exec that names the image even after its path was
// replaced (dpkg renames the new file over it).
Result<int> openRunningImage();

// Bytes in a file in memory, for the next image to read by its descriptor;
// close-on-exec until handed over.
Result<int> makeHandoverFile(std::string_view bytes);
// The whole content of such a file, from its start.
Result<std::string> readHandoverFile(int fd);

// Sets close-on-exec on `fd` again (a descriptor the last image handed over).
void keepFromChildren(int fd);
void closeDescriptor(int fd);

struct ImageExec {
  std::string path;  // the executable; "" to run `imageFd` instead
  int imageFd = -1;  // from openRunningImage
  std::vector<std::string> argv;  // argv[0] included
  // NAME=value pairs the new image gets besides this one's environment.
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<int> handOver;  // descriptors that cross the exec
};

// Replaces the process's image on the spawner's thread (the rule above).
// Returns only when the exec failed, with the system's reason; the
// descriptors' flags are as they were before.
Status replaceImage(const ImageExec& exec);
// The same on the calling thread, which must be the main thread while no
// other exists: an image that cannot take over goes back to the last one
// from main() itself.
Status replaceImageNow(const ImageExec& exec);

// Names the file at `path` as it is now (device, inode, change time), so
// that a reader can tell it was replaced; "" when it cannot be read.
std::string fileIdentity(const std::string& path);

}  // namespace garrowin::platform
