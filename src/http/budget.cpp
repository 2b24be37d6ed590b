/*
 * Counts bytes against a shared limit without a lock; a share passes on only the difference when
 * resized.
 */
#include "http/budget.h"

namespace garrowin::http {

bool ByteBudget::take(std::size_t n) {
  std::size_t used = used_.load();
  do {
    // Subtracting avoids overflow in the sum: with a limit of 100 and 70 used, 31 is refused.
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

void ByteBudget::give(std::size_t n) { used_.fetch_sub(n); }

bool BudgetShare::resize(std::size_t n) {
  if (budget_ == nullptr) {
    held_ = n;
    return true;
  }
  if (n > held_) {
    if (!budget_->take(n - held_)) return false;
  } else if (n < held_) {
    budget_->give(held_ - n);
  }
  held_ = n;
  return true;
}

}  // namespace garrowin::http
