// Bytes frozen in a file that lives in memory, which the system can send to
// a socket straight from its own pages (sendSomeOfFile): no copy out of the
// program for each reply, and every reply read from the same pages, which
// stay in the processor's cache. Linux has it (a sealed memfd); Windows has
// no such file here, so create() gives null there and the caller sends its
// own copy of the bytes.
//
// Immutable once made: any thread may send from it, and it lives as long as
// the last reply that holds it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace garrowin::platform {

class MemoryFile {
 public:
  // A file holding `bytes`; null when the system has none to give (no memfd,
  // out of descriptors or memory): the bytes are then sent as they are.
  static std::shared_ptr<const MemoryFile> create(std::string_view bytes);

  MemoryFile(std::intptr_t handle, std::size_t size) : handle_(handle), size_(size) {}
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  std::intptr_t handle() const { return handle_; }  // a descriptor on POSIX
  std::size_t size() const { return size_; }

 private:
  const std::intptr_t handle_;
  const std::size_t size_;
};

}  // namespace garrowin::platform
