#include "Llm/Codex.hpp"

#include "PowerNotation.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

using testing::powersOf;
using testing::powersText;

TEST(CodexProfile, AGrantDecidesOnlyWritingAndTheWeb) {
  const struct {
    const char *grant;
    const char *powers;
  } cases[] = {
      {"", "Read; Run"},
      {"Read in ~/a; Run in", "Read; Run"},
      {"Write", "Read; Write; Run"},
      {"Web", "Read; Write in workdir; Run; Web"},
      {"Write in ~/projects/web, ~/projects/app", "Read; Write in ~/projects; Run"},
      {"Write in ~/notes, ~/docs", "Read; Write in ~; Run"},
      {"Write in ~/notes, /srv/data", "Read; Write; Run"},
      // The web adds writing in its own folder, and ~ and workdir share no root.
      {"Write in ~/notes; Web", "Read; Write; Run; Web"},
      {"Write in workdir/out; Web", "Read; Write in workdir; Run; Web"},
      {"Write in /", "Read; Write in /; Run"},
      // No places grant nothing; a web power with places is the web anywhere.
      {"Write in; Web in", "Read; Run"},
      {"Web in ~/x", "Read; Write in workdir; Run; Web"},
      {"Write in ~/a/b; Write in ~/a/c; Write in ~/a/b", "Read; Write in ~/a; Run"},
  };
  for (const auto &c : cases) {
    const Profile profile = codexProfile(powersOf(c.grant));
    EXPECT_EQ(profile.profileId, "codex-headless");
    EXPECT_EQ(profile.profileVersion, 1);
    EXPECT_EQ(powersText(profile.profilePower), c.powers) << c.grant;
  }
}

TEST(CodexProfile, TheOrderOfTheGrantDoesNotMatter) {
  EXPECT_EQ(codexProfile(powersOf("Web; Write in workdir/a; Write in workdir/b")),
            codexProfile(powersOf("Write in workdir/b; Write in workdir/a; Web")));
}

} // namespace
} // namespace llm
