/*
 * Pins down how the console reads a yes-or-no reply and trims a problem text, with string streams
 * in place of the terminal.
 */
#include "Gateway/Cli/Console.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace gateway::cli {
namespace {

TEST(CliConsole, AnswerMeansYes) {
  // Letter case is ignored and surrounding white space dropped, Unicode space separators such as
  // U+3000 included.
  for (const std::string yes : {"y", "Y", "yes", "YES", "Yes", "yEs", " y", "\tyes  ",
                                "\u00a0yes\u00a0", "\u3000Y\u3000", "yes\r", "\u2003yes\u205f"})
    EXPECT_TRUE(answerMeansYes(yes)) << yes;
  // Full-width letters are not folded to ASCII, and U+0085, U+2028 and U+200B, which are not space
  // separators in Unicode, stay and spoil the match.
  for (const std::string no : {"", "   ", "n", "no", "ye", "yeah", "yes.", "yes sir", "y es",
                               "\uff59\uff45\uff53", "\u0085yes", "yes\u2028", "\u200byes"})
    EXPECT_FALSE(answerMeansYes(no)) << no;
}

TEST(CliConsole, AskYesNoReadsOneLine) {
  {
    // End of input without a line counts as no.
    std::istringstream in("");
    std::ostringstream out;
    EXPECT_FALSE(askYesNoOn(in, out, "Add? "));
    EXPECT_EQ(out.str(), "Add? [y/N] ");
  }
  {
    std::istringstream in("no\nyes\n");
    std::ostringstream out;
    EXPECT_FALSE(askYesNoOn(in, out, "Q? "));
    // The second line must still be in the stream: one question uses up one line.
    std::string rest;
    std::getline(in, rest);
    EXPECT_EQ(rest, "yes");
    EXPECT_EQ(out.str(), "Q? [y/N] ");
  }
  {
    std::istringstream in("y");
    std::ostringstream out;
    EXPECT_TRUE(askYesNoOn(in, out, ""));
  }
  {
    std::istringstream in(" YES \r\n");
    std::ostringstream out;
    EXPECT_TRUE(askYesNoOn(in, out, "Accept this for x? "));
    EXPECT_EQ(out.str(), "Accept this for x? [y/N] ");
  }
}

TEST(CliConsole, ProblemLineDropsTrailingWhiteSpace) {
  EXPECT_EQ(problemLine("It failed.\n  \t"), "It failed.");
  EXPECT_EQ(problemLine("  lead kept\u00a0\u3000\r\n"), "  lead kept");
  EXPECT_EQ(problemLine(" \n "), "");
  EXPECT_EQ(problemLine("ends\u2028"), "ends\u2028");
}

} // namespace
} // namespace gateway::cli
