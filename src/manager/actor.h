// Who made a change: the account of the connection that asked (its name, as
// platform::accountName gives it), or the manager itself. Carried with a
// request into the supervision events, the event command, the log file's
// action lines and the configuration history.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/mutex.h"

namespace garrowin {

// What the manager does by itself: a restart by keep running, a start by
// --start-server, the stop of its own end or of a hung server.
inline constexpr const char* kServiceActor = "service";
// The author of a configuration text found on disk that no request wrote.
inline constexpr const char* kOutsideAuthor = "outside";
// A request that came with no known account (no account screen).
inline constexpr const char* kUnknownActor = "unknown";

// Who asks for a start, stop or restart. A connection's account name comes
// from the account database, which takes 5 to 30 µs: the request hands the
// question on with the procedure, and each asks for the name only once it
// is past the step the child waits for (the launch, the interrupt). The
// first to ask looks the name up, once; any thread may ask, and one that
// asks meanwhile waits for that answer. Copies share it.
class Actor {
 public:
  Actor(const char* name) : Actor(std::string(name)) {}  // NOLINT: a known name is an actor
  Actor(std::string name) : shared_(std::make_shared<Shared>()) {  // NOLINT: as the name above
    MutexLock lock(shared_->mu);
    shared_->name = std::move(name);
    shared_->named = true;
  }
  static Actor lookedUp(std::function<std::string()> lookup) {
    Actor actor;
    actor.shared_ = std::make_shared<Shared>();
    MutexLock lock(actor.shared_->mu);
    actor.shared_->lookup = std::move(lookup);
    return actor;
  }

  std::string name() const {
    Shared& s = *shared_;
    MutexLock lock(s.mu);
    if (!s.named) {
      s.name = s.lookup();
      s.lookup = nullptr;
      s.named = true;
    }
    return s.name;
  }

 private:
  Actor() = default;
  struct Shared {
    Mutex mu;  // a leaf; held for the lookup, so that it is made once
    std::function<std::string()> lookup GW_GUARDED_BY(mu);
    std::string name GW_GUARDED_BY(mu);
    bool named GW_GUARDED_BY(mu) = false;
  };
  std::shared_ptr<Shared> shared_;
};

// The line of the log file and the journal that records an action:
// "Action by alice: stop".
inline std::string actionLine(std::string_view actor, std::string_view what) {
  std::string line = "Action by ";
  line += actor;
  line += ": ";
  line += what;
  return line;
}

}  // namespace garrowin
