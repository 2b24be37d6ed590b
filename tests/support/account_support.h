// Work done as another account of the machine: a forked child drops to a uid
// and gid (no supplementary groups) and runs it. Only root may drop.
#pragma once
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace testing_support {

inline constexpr unsigned kNobody = 65534;    // nobody / nogroup on Debian
inline constexpr unsigned kThirdUid = 65533;  // an account that is neither

inline bool runningAsRoot() { return ::geteuid() == 0; }

// The child runs `work` as uid/gid, sends what it returned, then waits until
// the parent releases it (so whatever it opened stays open until then).
class AsAccount {
 public:
  AsAccount(unsigned uid, unsigned gid, const std::function<std::string()>& work) {
    int out[2], hold[2];
    if (::pipe(out) != 0 || ::pipe(hold) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(out[0]);
      ::close(hold[1]);
      std::string result;
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::geteuid() != uid) {
        result = "could not drop to uid " + std::to_string(uid);
      } else {
        result = work();
      }
      for (std::size_t sent = 0; sent < result.size();) {
        const ssize_t n = ::write(out[1], result.data() + sent, result.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(out[1]);
      char c;
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(out[1]);
    ::close(hold[0]);
    out_ = out[0];
    hold_ = hold[1];
  }
  ~AsAccount() {
    release();
    if (out_ >= 0) ::close(out_);
  }
  AsAccount(const AsAccount&) = delete;
  AsAccount& operator=(const AsAccount&) = delete;

  // What the work returned; waits for it.
  std::string result() {
    if (!done_ && out_ >= 0) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(out_, buf, sizeof buf)) > 0) result_.append(buf, static_cast<std::size_t>(n));
      done_ = true;
    }
    return result_;
  }
  // Lets the child end (closing what it held) and reaps it.
  void release() {
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, hold_ = -1;
  bool done_ = false;
  std::string result_;
};

inline std::string asAccount(unsigned uid, unsigned gid, const std::function<std::string()>& work) {
  AsAccount child(uid, gid, work);
  return child.result();
}

inline bool runCommand(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A system group and a system account of the test's own, gone at its end.
struct ThrowawayAccount {
  ThrowawayAccount()
      : group("gw-g" + std::to_string(::getpid())), user("gw-u" + std::to_string(::getpid())) {
    made = runCommand("groupadd --system " + group) &&
           runCommand("useradd --system --no-create-home --no-user-group --gid nogroup --shell /usr/sbin/nologin " + user);
    if (const passwd* pw = made ? ::getpwnam(user.c_str()) : nullptr) uid = pw->pw_uid;
  }
  ~ThrowawayAccount() {
    runCommand("userdel " + user);
    runCommand("groupdel " + group);
  }
  std::string group, user;
  bool made = false;
  unsigned uid = 0;
};

}  // namespace testing_support
