/*
 * Checks that show quotes a CannotRecord's message and puts a backslash before each inner quote or
 * backslash.
 */
#include "Gateway/Runner/Job.hpp"

#include <gtest/gtest.h>

namespace gateway {
namespace {

TEST(CannotRecordTest, TextForm) {
  EXPECT_EQ(show(CannotRecord("disk full")), "CannotRecord \"disk full\"");
  EXPECT_EQ(show(CannotRecord("a \"b\" \\")), "CannotRecord \"a \\\"b\\\" \\\\\"");
}

} // namespace
} // namespace gateway
