/*
 * Checks how choices are phrased: commas between them, "or" before the last, and "nothing" for an
 * empty list.
 */
#include "Support/Words.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

TEST(Alternatives, Phrases) {
  EXPECT_EQ(alternatives({}), "nothing");
  EXPECT_EQ(alternatives({"ollama"}), "ollama");
  EXPECT_EQ(alternatives({"ollama", "openai"}), "ollama or openai");
  EXPECT_EQ(alternatives({"system", "user", "assistant"}), "system, user or assistant");
}

} // namespace
} // namespace llm
