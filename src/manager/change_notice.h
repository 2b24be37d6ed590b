// A change counter that the owners of what the page follows poke when their
// state moves (the status record on every status move, the restart policy
// when its facts change), and that event streams wait on. It carries no data:
// a stream that wakes reads the current state from its owners and sends
// what differs from what it sent last, so a poke too many costs one look and
// a poke is never needed for correctness of what is read, only for its speed.
//
// Its mutex is a leaf held for a few instructions: notify() may be called
// from any thread with any other lock held. Waits run on the clock given at
// construction, so a test can move their deadlines by hand.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "platform/clock.h"
#include "platform/mutex.h"

namespace garrowin {

class ChangeNotice {
 public:
  explicit ChangeNotice(platform::Clock& clock = platform::systemClock()) : clock_(clock) {}
  ChangeNotice(const ChangeNotice&) = delete;
  ChangeNotice& operator=(const ChangeNotice&) = delete;

  // Something changed: moves the counter on and wakes every waiter.
  void notify();
  std::uint64_t version() const;

  // Waits until the counter differs from `seen`, `limit` passes on the
  // clock or end() is called; returns the counter then (equal to `seen`
  // when nothing changed).
  std::uint64_t waitChanged(std::uint64_t seen, std::chrono::milliseconds limit);

  // Wakes every waiter for good: the manager is ending.
  void end();
  bool ended() const;

  // Notifies when it leaves its scope: declared before a lock in the same
  // scope, it pokes after that lock has been released.
  class OnExit {
   public:
    explicit OnExit(ChangeNotice& notice) : notice_(notice) {}
    ~OnExit() { notice_.notify(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

   private:
    ChangeNotice& notice_;
  };

 private:
  platform::Clock& clock_;
  mutable Mutex mu_;
  std::condition_variable changed_;  // with mu_
  std::uint64_t version_ GW_GUARDED_BY(mu_) = 0;
  bool ended_ GW_GUARDED_BY(mu_) = false;
};

}  // namespace garrowin
