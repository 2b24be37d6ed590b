// A small tmpfs (1 MiB) of the test's own, for a disk that runs full.
#pragma once
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace testing_support {

// A tmpfs of the test's own, seen by the manager it starts and by no one
// else: the test process moves into a mount namespace of its own.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& dir) : dir_(dir) {
    if (::unshare(CLONE_NEWNS) != 0) {
      why_ = std::string("no mount namespace (unshare: ") + std::strerror(errno) + "); needs root";
      return;
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
      why_ = std::string("no tmpfs: ") + std::strerror(errno);
      return;
    }
    ready_ = true;
  }
  ~SmallDisk() {
    if (ready_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }

  // Writes a file until the disk is full.
  void fill(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const std::string block(4096, 'f');
    while (f && std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    if (f) std::fclose(f);
  }

 private:
  std::string dir_, why_;
  bool ready_ = false;
};

}  // namespace testing_support
