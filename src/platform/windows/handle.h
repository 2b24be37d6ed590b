// An owned Win32 handle (not part of the platform interface).
#pragma once
#include <windows.h>

namespace garrowin::platform::windows {

class Handle {
 public:
  Handle() = default;
  // CreateFileW fails with INVALID_HANDLE_VALUE, other calls with null; storing both as null lets
  // one bool test cover them.
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    // Without this test a self-move would close the handle and leave null.
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  // Ownership passes to the caller, who must close it.
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace garrowin::platform::windows
