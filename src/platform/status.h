// The one value in which failures cross a boundary, as LevelDB's Status:
// ok, or a code with the system's error number and a message that names the
// operation ("open /x/config.yaml: Permission denied"). Cheap to return when
// ok; copyable; no exceptions.
#pragma once
#include <optional>
#include <string>
#include <utility>

namespace garrowin {

class [[nodiscard]] Status {
 public:
  enum class Code {
    Ok,
    NotFound,     // the file, program or thing asked for does not exist
    Unavailable,  // the system has no thread, process or descriptor to give now
    Conflict,     // the thing changed since the caller read it (a stale version)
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

// A value, or the Status that says why there is none.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value is a success
  // A failure. An ok Status here is the caller's fault (it meant a value):
  // it is refused by becoming a Failed one, kNoValue, in every build, so
  // that it can pass neither for a success nor for a failure without a
  // message.
  Result(Status failure)  // NOLINT: the failure converts, as a value does
      : status_(failure.ok() ? Status::failed(kNoValue) : std::move(failure)) {}
  static constexpr const char* kNoValue = "internal error: a result with neither a value nor a failure";

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  // Only when ok().
  const T& value() const { return *value_; }
  T& value() { return *value_; }

 private:
  Status status_;
  std::optional<T> value_;
};

}  // namespace garrowin
