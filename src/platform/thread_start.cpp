#include "platform/thread_start.h"

#include <exception>
#include <system_error>
#include <thread>

namespace garrowin::platform {

Status startDetachedThread(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    return Status::error(Status::Code::Unavailable, e.what(), e.code().value());
  } catch (const std::exception& e) {
    return Status::error(Status::Code::Unavailable, e.what());
  }
  return {};
}

}  // namespace garrowin::platform
