#include "Llm/Agy.hpp"

#include "PowerNotation.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

using testing::powersOf;
using testing::powersText;

TEST(AgyProfile, ReadingAndWritingShareOnePlaceOrAnywhere) {
  const struct {
    const char *grant;
    const char *powers;
  } cases[] = {
      {"", "Read in workdir; Write in workdir"},
      {"Read in ~/projects/a; Write in ~/projects/a/out",
       "Read in ~/projects/a; Write in ~/projects/a"},
      {"Read in ~/a/b, ~/a/c", "Read in ~/a; Write in ~/a"},
      // Segments are compared whole.
      {"Read in ~/a, ~/ab", "Read in ~; Write in ~"},
      {"Read in ~/docs; Read in /data", "Read; Write"},
      {"Read in ~/docs; Write", "Read; Write"},
      {"Read in ~/docs", "Read in ~/docs; Write in ~/docs"},
      {"Write in workdir/out", "Read in workdir/out; Write in workdir/out"},
      {"Read in /", "Read in /; Write in /"},
      {"Read in", "Read in workdir; Write in workdir"},
      {"Run in ~/x", "Read in workdir; Write in workdir; Run"},
      {"Web; Run; Read in ~/a", "Read in ~/a; Write in ~/a; Run; Web"},
      {"Web in ~/x", "Read in workdir; Write in workdir; Web"},
      {"Run in; Web in", "Read in workdir; Write in workdir"},
  };
  for (const auto &c : cases) {
    const Profile profile = agyProfile(powersOf(c.grant));
    EXPECT_EQ(profile.profileId, "agy-headless");
    EXPECT_EQ(profile.profileVersion, 2);
    EXPECT_EQ(powersText(profile.profilePower), c.powers) << c.grant;
  }
}

TEST(AgyProfile, TheOrderOfTheGrantDoesNotMatter) {
  EXPECT_EQ(agyProfile(powersOf("Web; Write in ~/a/x; Run; Read in ~/a/y")),
            agyProfile(powersOf("Read in ~/a/y; Run; Write in ~/a/x; Web")));
}

} // namespace
} // namespace llm
