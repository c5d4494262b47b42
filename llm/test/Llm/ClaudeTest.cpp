#include "Llm/Claude.hpp"

#include "PowerNotation.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

using testing::powersOf;
using testing::powersText;
using Texts = std::vector<std::string>;

constexpr std::string_view home = "/home/u";

struct NarrowingCase {
  const char *grant;
  const char *powers;
  Texts folders;
  Texts tools;
};

const Texts allEight{"Read", "Glob", "Grep", "Edit", "Write", "Bash", "WebFetch", "WebSearch"};

class ClaudeNarrowing : public ::testing::TestWithParam<NarrowingCase> {};

TEST_P(ClaudeNarrowing, GivesTheProfileItsFoldersAndItsTools) {
  const auto &c = GetParam();
  const Profile profile = claudeNarrowing(powersOf(c.grant));
  EXPECT_EQ(profile.profileId, "claude-restricted");
  EXPECT_EQ(profile.profileVersion, 1);
  EXPECT_EQ(powersText(profile.profilePower), c.powers);
  EXPECT_EQ(claudePowers(home, profile), c.folders);
  EXPECT_EQ(grantedClaudeTools(profile.profilePower), c.tools);
}

INSTANTIATE_TEST_SUITE_P(
    Grants, ClaudeNarrowing,
    ::testing::Values(NarrowingCase{"", "", {}, {}},
                      // Any running of commands opens every right, whatever else is granted.
                      NarrowingCase{"Run; Read in ~/a", "Read; Write; Run; Web", {"/"}, allEight},
                      NarrowingCase{"Run in ~/x", "Read; Write; Run; Web", {"/"}, allEight},
                      NarrowingCase{"Read in ~/notes",
                                    "Read in workdir, ~/notes",
                                    {"/home/u/notes"},
                                    {"Read", "Glob", "Grep"}},
                      NarrowingCase{"Read; Write in workdir",
                                    "Read; Write",
                                    {"/"},
                                    {"Read", "Glob", "Grep", "Edit", "Write"}},
                      // Writing alone shares the reach but grants no reading.
                      NarrowingCase{"Write in ~/out",
                                    "Write in workdir, ~/out",
                                    {"/home/u/out"},
                                    {"Edit", "Write"}},
                      NarrowingCase{"Read in workdir/src, ~/a, ~/a/b",
                                    "Read in workdir, ~/a",
                                    {"/home/u/a"},
                                    {"Read", "Glob", "Grep"}},
                      NarrowingCase{"Read in workdir; Write in workdir",
                                    "Read in workdir; Write in workdir",
                                    {},
                                    {"Read", "Glob", "Grep", "Edit", "Write"}},
                      // Reading and writing share the union of both grants.
                      NarrowingCase{"Read in ~/a; Write in ~/b",
                                    "Read in workdir, ~/a, ~/b; Write in workdir, ~/a, ~/b",
                                    {"/home/u/a", "/home/u/b"},
                                    {"Read", "Glob", "Grep", "Edit", "Write"}},
                      NarrowingCase{"Read in /srv; Write in /srv",
                                    "Read in workdir, /srv; Write in workdir, /srv",
                                    {"/srv"},
                                    {"Read", "Glob", "Grep", "Edit", "Write"}},
                      NarrowingCase{"Web", "Web", {}, {"WebFetch", "WebSearch"}},
                      NarrowingCase{"Web in ~/x", "Web", {}, {"WebFetch", "WebSearch"}},
                      // A power with no places grants nothing, also for running commands.
                      NarrowingCase{"Read in", "", {}, {}},
                      NarrowingCase{"Run in; Read in ~/a",
                                    "Read in workdir, ~/a",
                                    {"/home/u/a"},
                                    {"Read", "Glob", "Grep"}}));

TEST(ClaudePowers, FoldersOfProfilesNotMadeByTheNarrowing) {
  const struct {
    const char *powers;
    Texts folders;
  } cases[] = {
      {"Read in /, /srv", {"/"}},
      {"Read in ~", {"/home/u"}},
      {"Read in workdir/build, /data", {"/data"}},
      {"Web; Run", {}},
      {"Write", {"/"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(claudePowers(home, Profile{"p", 1, powersOf(c.powers)}), c.folders) << c.powers;
}

} // namespace
} // namespace llm
