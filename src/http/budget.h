// The memory that requests in progress may hold, across all connections.
// A connection takes its share before it buffers bytes and gives it back
// when its request is done, so that many slow clients together cannot make
// the manager grow past the limit.
#pragma once
#include <atomic>
#include <cstddef>

namespace garrowin::http {

// A count of bytes against a limit; any thread may take and give.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // False, taking nothing, when `n` more would pass the limit.
  bool take(std::size_t n);
  void give(std::size_t n);
  // What is taken now: the request fuzzer checks that every request gives
  // back all it took.
  std::size_t inUse() const { return used_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// What one connection holds of a budget (none when the budget is null).
// Used by its own thread only; gives everything back when destroyed.
class BudgetShare {
 public:
  explicit BudgetShare(ByteBudget* budget) : budget_(budget) {}
  ~BudgetShare() { resize(0); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  // Grows or shrinks the share to `n`. False, leaving it as it was, when
  // growing would pass the budget's limit. Shrinking always succeeds.
  bool resize(std::size_t n);

 private:
  ByteBudget* budget_;
  std::size_t held_ = 0;
};

}  // namespace garrowin::http
