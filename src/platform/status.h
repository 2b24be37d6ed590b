// The one value in which failures cross a boundary, as LevelDB's Status:
// ok, or a code with the system's error number and a message that names the
// operation ("open /x/config.yaml: Permission denied"). Cheap to return when
// ok; copyable; no exceptions.
#pragma once
#include <string>
#include <utility>

namespace garrowin {

class [[nodiscard]] Status {
 public:
  enum class Code {
    Ok,
    NotFound,     // the file, program or thing asked for does not exist
    Unavailable,  // the system has no thread, process or descriptor to give now
    Failed,       // any other failure; the message says which
  };

  Status() = default;  // ok
  static Status error(Code code, std::string message, int systemError = 0) {
    return Status(code, std::move(message), systemError);
  }
  static Status failed(std::string message, int systemError = 0) {
    return Status(Code::Failed, std::move(message), systemError);
  }

  bool ok() const { return code_ == Code::Ok; }
  Code code() const { return code_; }
  bool notFound() const { return code_ == Code::NotFound; }
  // errno on POSIX, GetLastError() / WSAGetLastError() on Windows; 0 when none.
  int systemError() const { return systemError_; }
  // "" when ok.
  const std::string& message() const { return message_; }

 private:
  Status(Code code, std::string message, int systemError)
      : code_(code), systemError_(systemError), message_(std::move(message)) {}

  Code code_ = Code::Ok;
  int systemError_ = 0;
  std::string message_;
};

}  // namespace garrowin
