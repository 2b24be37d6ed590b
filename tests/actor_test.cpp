#include "manager/actor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using garrowin::Actor;

TEST(Actor, AnAccountsNameIsLookedUpOnceWhenFirstAskedAndSharedByCopies) {
  std::atomic<int> lookups{0};
  const Actor asked = Actor::lookedUp([&] {
    ++lookups;
    return std::string("alice");
  });
  const Actor copy = asked;  // as the request hands it to its task
  EXPECT_EQ(lookups.load(), 0);

  // The request's thread and the task's ask at about the same time.
  std::vector<std::thread> askers;
  std::vector<std::string> names(4);
  for (std::size_t i = 0; i < names.size(); ++i)
    askers.emplace_back([&, i] { names[i] = (i % 2 ? copy : asked).name(); });
  for (auto& t : askers) t.join();

  EXPECT_EQ(lookups.load(), 1);
  for (const auto& n : names) EXPECT_EQ(n, "alice");
  EXPECT_EQ(Actor("service").name(), "service");
}

}  // namespace
