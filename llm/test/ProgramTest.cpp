/*
 * Checks the values that describe a program's run: which names a staged file may have, how an
 * invocation's argument texts and staged files are read back out of it, the sentence for each
 * error, and the text form that show gives. The tests build values and compare what comes back; no
 * program is started.
 */
#include "Program.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

TEST(StagedFile, NameRule) {
  // Refused are the empty name, the directory entries . and .., and a name holding a slash, a
  // backslash or a zero byte. The explicit length 3 is needed: without it the string would end at
  // the zero byte and be plain "a", which breaks no rule.
  const std::string refused[] = {
      "", ".", "..", "/a", "a/b", "a/", "\\", "a\\b", std::string("a\0b", 3), std::string(1, '\0')};
  for (const auto &name : refused)
    EXPECT_EQ(stagedFile(name, "x"), std::nullopt) << name;

  // Spaces, tabs, colons, device names and runs of three dots all pass. U+2215 looks like a slash
  // but is another character, so it passes too.
  const std::string accepted[] = {"...",           ". ",       " .",  ".hidden", "a..b",
                                  "schema.json",   "C:",       "a:b", "CON",     " ",
                                  "\u00e9t\u00e9", "a\u2215b", "a\tb"};
  for (const auto &name : accepted) {
    const auto f = stagedFile(name, "");
    // This must be an ASSERT, since the next lines dereference f.
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(stagedName(*f), name);
    EXPECT_EQ(stagedContents(*f), "");
  }
}

TEST(Invocation, ArgumentsAndStagedFiles) {
  const auto schema = *stagedFile("schema.json", "{}");
  // It has the same name as schema but other contents, so the checks below show that staged files
  // are not merged by name.
  const auto other = *stagedFile("schema.json", "[]");
  const Invocation inv{"codex",
                       {ArgumentText{"exec"}, ArgumentStagedPath{"--output-schema=", schema},
                        ArgumentText{""}, ArgumentStagedPath{"", other}},
                       "",
                       "."};
  // A staged path's text is its prefix followed by the bare file name, with no folder, and an
  // empty argument keeps its place.
  EXPECT_EQ(invocationArgumentTexts(inv),
            (std::vector<std::string>{"exec", "--output-schema=schema.json", "", "schema.json"}));
  EXPECT_EQ(invocationStagedFiles(inv), (std::vector<StagedFile>{schema, other}));
  EXPECT_TRUE(stagedFilesOf(textArguments({"a", "b"})).empty());
  EXPECT_TRUE(stagedFilesOf({}).empty());
  EXPECT_EQ(textArguments({"x", "", "x"}),
            (std::vector<ProgramArgument>{ArgumentText{"x"}, ArgumentText{""}, ArgumentText{"x"}}));
}

TEST(ProgramError, Description) {
  const std::pair<ProgramError, std::string> cases[] = {
      {TimedOut{600}, "No response within 600 seconds."},
      {TimedOut{1}, "No response within 1 seconds."},
      {TimedOut{0}, "No response within 0 seconds."},
      {TimedOut{-5}, "No response within -5 seconds."},
      {CouldNotStart{""}, ""},
      {CouldNotStart{"Could not run nope: does not exist"}, "Could not run nope: does not exist"},
  };
  for (const auto &[error, text] : cases)
    EXPECT_EQ(describeProgramError(error), text);
  // Both hold a five, but the alternatives differ, so they are unequal.
  EXPECT_NE(ProgramError(CouldNotStart{"5"}), ProgramError(TimedOut{5}));
}

TEST(Program, TextForms) {
  const Invocation inv{"codex",
                       {ArgumentText{"a b"}, ArgumentStagedPath{"-s=", *stagedFile("f", "x\ny")}},
                       "in",
                       "."};
  EXPECT_EQ(show(inv), R"(Invocation {invProgram = "codex", invArguments = [ArgumentText "a b",)"
                       R"(ArgumentStagedPath "-s=" (StagedFile "f" "x\ny")], invStdin = "in", )"
                       R"(invCwd = "."})");
  EXPECT_EQ(show(ProgramOutput{-1, "out\n", ""}),
            R"(ProgramOutput {outExit = -1, outStdout = "out\n", outStderr = ""})");
  EXPECT_EQ(show(ProgramError(TimedOut{5})), "TimedOut 5");
  // A negative number gets parentheses after a constructor, while in a record field, as in outExit
  // = -1 above, it stands bare.
  EXPECT_EQ(show(ProgramError(TimedOut{-5})), "TimedOut (-5)");
  EXPECT_EQ(show(ProgramError(CouldNotStart{"no \"x\""})), R"(CouldNotStart "no \"x\"")");
}

} // namespace
} // namespace llm
