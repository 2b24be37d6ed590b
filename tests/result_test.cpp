// Result<T>: a value, or the failure that says why there is none; an ok
// Status given as its failure is refused, never taken for a success.
#include <gtest/gtest.h>

#include <string>

#include "platform/status.h"

namespace garrowin {
namespace {

TEST(Result, HoldsAValueOrItsFailureAndRefusesAnOkStatusAsTheFailure) {
  const Result<std::string> value(std::string("x"));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.value(), "x");
  EXPECT_TRUE(value.status().ok());

  const Result<int> failure(Status::error(Status::Code::NotFound, "open /x: No such file or directory", 2));
  EXPECT_FALSE(failure.ok());
  EXPECT_TRUE(failure.status().notFound());
  EXPECT_EQ(failure.status().message(), "open /x: No such file or directory");
  EXPECT_EQ(failure.status().systemError(), 2);

  const Result<int> refused{Status()};
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(refused.status().ok());
  EXPECT_EQ(refused.status().code(), Status::Code::Failed);
  EXPECT_EQ(refused.status().message(), Result<int>::kNoValue);
}

}  // namespace
}  // namespace garrowin
