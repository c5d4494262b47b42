#include "Llm/Secret.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

TEST(CredentialRefDisplay, QuotesThePayloadAndParenthesisesAtEleven) {
  EXPECT_EQ(showsPrecCredentialRef(0, FromEnv{"A_B"}), "FromEnv \"A_B\"");
  EXPECT_EQ(showsPrecCredentialRef(10, FromCommand{"pass \"x\""}),
            "FromCommand \"pass \\\"x\\\"\"");
  EXPECT_EQ(showsPrecCredentialRef(11, FromEnv{"A_B"}), "(FromEnv \"A_B\")");
  EXPECT_EQ(showsPrecCredentialRef(0, FromFile{"C:\\k"}), "FromFile \"C:\\\\k\"");
  EXPECT_EQ(showsPrecCredentialRef(0, FromEnv{"\xC3\xA9"
                                              "1"}),
            "FromEnv \"\\233\\&1\"");
}

TEST(CredentialRefEquality, ComparesAlternativeAndExactText) {
  EXPECT_TRUE(eqCredentialRef(FromEnv{"K"}, FromEnv{"K"}));
  EXPECT_FALSE(eqCredentialRef(FromEnv{"K"}, FromCommand{"K"}));
  EXPECT_FALSE(eqCredentialRef(FromFile{"/k"}, FromFile{"/k "}));
}

TEST(SecretTest, HandsTheTextBackAndNeverShowsIt) {
  Secret s("sk-123");
  EXPECT_EQ(revealSecret(s), "sk-123");
  EXPECT_EQ(showsPrecSecret(0, s), "<secret>");
  EXPECT_EQ(showsPrecSecret(11, Secret("")), "<secret>");
}

} // namespace
} // namespace llm
