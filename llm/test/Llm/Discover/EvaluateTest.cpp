/*
 * Tests how a check is judged against an observation, how reasons are gathered from verdicts, and
 * how both are compared and printed. Small builders make composite checks and observations, and a
 * table pairs them with the exact verdict expected from judgeCheck. An observation has separate
 * slots for a server answer, a program run and a credential. In the table, a plain check whose
 * slot is empty is undecided, while one whose slot is filled but does not match has failed.
 */
#include "Llm/Discover/Evaluate.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace llm {
namespace {

using Reasons = std::vector<std::string>;

// Not holds its check through a shared pointer because a type cannot contain itself by value;
// AllOf and AnyOf get the same indirection from their vectors.
Check notOf(Check c) { return Check{Not{std::make_shared<const Check>(std::move(c))}}; }
Check allOf(std::vector<Check> parts) { return Check{AllOf{std::move(parts)}}; }
Check anyOf(std::vector<Check> parts) { return Check{AnyOf{std::move(parts)}}; }

// An empty optional for models stands for an answer that is no listing, while an empty vector is a
// listing with nothing in it. ListsModels fails on the first and passes on the second, even with
// status 500. A bare {} passed here gives the empty optional, not the empty listing.
Observation answered(std::int64_t status, std::optional<std::vector<std::string>> models) {
  return Observation{Responded{status, std::move(models)}, std::nullopt, std::nullopt};
}
Observation ran(std::int64_t exit, std::string output) {
  return Observation{std::nullopt, Ran{exit, std::move(output)}, std::nullopt};
}
const Observation unanswered{Unanswered{"Transport"}, std::nullopt, std::nullopt};
const Observation missing{std::nullopt, Missing{}, std::nullopt};
// False records that the credential was tried and did not resolve. With an empty optional,
// Resolves would be undecided instead of failed.
const Observation unresolved{std::nullopt, std::nullopt, false};

TEST(Verdict, EqualityAndGatheredReasons) {
  // The order of reasons counts, and so does the kind of verdict, even when both reason lists are
  // empty.
  EXPECT_NE((Verdict{Failed{{"a", "b"}}}), (Verdict{Failed{{"b", "a"}}}));
  EXPECT_NE(Verdict{Failed{{"a"}}}, Verdict{Undecided{{"a"}}});
  EXPECT_NE(Verdict{Failed{}}, Verdict{Undecided{}});
  EXPECT_EQ(Verdict{Passed{}}, Verdict{Passed{}});
  // Gathering keeps order and duplicates: the first Failed gives a and b, the last gives a again,
  // so the result is a, b, a. Passed adds nothing.
  const std::vector<Verdict> list{Failed{{"a", "b"}}, Passed{}, Undecided{{"c"}}, Failed{{"a"}}};
  EXPECT_EQ(failedReasons(list), (Reasons{"a", "b", "a"}));
  EXPECT_EQ(undecidedReasons(list), (Reasons{"c"}));
  EXPECT_EQ(failedReasons({Passed{}}), Reasons{});
  EXPECT_EQ(undecidedReasons({}), Reasons{});
  EXPECT_EQ(show(Verdict{Passed{}}), "Passed");
  EXPECT_EQ(show(Verdict{Failed{{"x \"y\""}}}), R"(Failed ["x \"y\""])");
  EXPECT_EQ(showArg(Verdict{Undecided{{"a", "b"}}}), R"((Undecided ["a","b"]))");
}

TEST(JudgeCheck, EveryFormAgainstWhatWasSeen) {
  // Since alias leads to listing by name, its rows need two lookups. The reasons come from the
  // final definition: with status 200 and no listing, the verdict speaks of the listing and does
  // not mention alias.
  const Checks named{{{"listing", allOf({Check{Status{200}}, Check{ListsModels{}}})},
                      {"alias", Check{Named{"listing"}}}}};
  struct Case {
    const char *what;
    Check check;
    Observation seen;
    Verdict verdict;
  };
  const auto failed = [](std::string r) { return Verdict{Failed{{std::move(r)}}}; };
  const auto undecided = [](std::string r) { return Verdict{Undecided{{std::move(r)}}}; };
  const Verdict passed{Passed{}};
  // For AllOf, failure outweighs undecided: after exit 0, the parts Status 200, ExitIs 0 and
  // ExitIs 1 give a failure with the last part's reason alone. For AnyOf, undecided outweighs
  // failure, because an unseen part might still hold. Empty AllOf passes and empty AnyOf fails.
  // Not swaps pass and failure but leaves undecided as it is. Equal reasons are merged within one
  // verdict, unlike in failedReasons.
  const std::vector<Case> cases = {
      {"status matches", Check{Status{200}}, answered(200, std::nullopt), passed},
      {"status differs", Check{Status{200}}, answered(404, std::nullopt),
       failed("the status is 404, not 200")},
      {"status unanswered", Check{Status{200}}, unanswered, failed("no answer: Transport")},
      {"status not asked", Check{Status{200}}, ran(0, ""), undecided("the server was not asked")},
      {"an empty listing", Check{ListsModels{}}, answered(500, Reasons{}), passed},
      {"no listing", Check{ListsModels{}}, answered(200, std::nullopt),
       failed("the answer is not a listing of models")},
      {"model listed", Check{ModelsInclude{"m"}}, answered(200, Reasons{"a", "m"}), passed},
      {"model case differs", Check{ModelsInclude{"M "}}, answered(200, Reasons{"m"}),
       failed("the models do not include M ")},
      {"empty model name", Check{ModelsInclude{""}}, answered(200, Reasons{"m"}),
       failed("the models do not include ")},
      {"models without listing", Check{ModelsInclude{"m"}}, answered(200, std::nullopt),
       failed("the answer is not a listing of models")},
      {"exit differs", Check{ExitIs{0}}, ran(-1, ""), failed("the program ended with -1, not 0")},
      {"exit missing", Check{ExitIs{0}}, missing, failed("the program could not be run")},
      {"exit not run", Check{ExitIs{0}}, answered(200, {}), undecided("the program was not run")},
      {"prints across a line", Check{StdoutContains{"a\nb"}}, ran(3, "xa\nby"), passed},
      {"empty text", Check{StdoutContains{""}}, ran(1, ""), passed},
      {"empty text, missing", Check{StdoutContains{""}}, missing,
       failed("the program could not be run")},
      {"case counts", Check{StdoutContains{"Codex"}}, ran(0, "codex"),
       failed("the program did not print Codex")},
      {"resolves", Check{Resolves{}}, Observation{answered(200, {}).seenAnswer, {}, true}, passed},
      {"does not resolve", Check{Resolves{}}, unresolved,
       failed("the credential does not resolve")},
      {"credential not looked at", Check{Resolves{}}, ran(0, ""),
       undecided("the credential was not looked at")},
      {"empty all", allOf({}), nothingSeen, passed},
      {"empty any", anyOf({}), nothingSeen, failed("there was nothing to hold")},
      {"not of empty all", notOf(allOf({})), nothingSeen,
       failed("it holds, and must not: all of its parts hold")},
      {"not of empty any", notOf(anyOf({})), nothingSeen, passed},
      {"not of a pass", notOf(Check{Status{200}}), answered(200, {}),
       failed("it holds, and must not: the status is 200")},
      {"not of undecided", notOf(Check{ExitIs{0}}), nothingSeen,
       undecided("the program was not run")},
      {"repeated reasons once", allOf({Check{Status{200}}, Check{Status{200}}}), answered(404, {}),
       failed("the status is 404, not 200")},
      {"failure outweighs undecided in all",
       allOf({Check{Status{200}}, Check{ExitIs{0}}, Check{ExitIs{1}}}), ran(0, ""),
       failed("the program ended with 0, not 1")},
      {"undecided when nothing failed", allOf({Check{ExitIs{0}}, Check{Status{200}}}), ran(0, ""),
       undecided("the server was not asked")},
      {"all gathers failures in order",
       allOf({Check{ExitIs{1}}, Check{StdoutContains{"x"}}, Check{Status{1}}}), ran(0, "y"),
       Verdict{Failed{{"the program ended with 0, not 1", "the program did not print x"}}}},
      {"all of resolves and a listing", allOf({Check{Resolves{}}, Check{ListsModels{}}}),
       unresolved, failed("the credential does not resolve")},
      {"any of resolves and a listing", anyOf({Check{Resolves{}}, Check{ListsModels{}}}),
       unresolved, undecided("the server was not asked")},
      {"any gathers failures", anyOf({Check{ExitIs{1}}, Check{ExitIs{2}}}), ran(0, ""),
       Verdict{Failed{{"the program ended with 0, not 1", "the program ended with 0, not 2"}}}},
      {"any stops at a pass", anyOf({Check{ExitIs{1}}, Check{ExitIs{0}}, Check{Status{1}}}),
       ran(0, ""), passed},
      {"named", Check{Named{"alias"}}, answered(200, Reasons{}), passed},
      {"named fails with the definition's reasons", Check{Named{"alias"}},
       answered(200, std::nullopt), failed("the answer is not a listing of models")},
      {"undefined name", notOf(Check{Named{"nope"}}), nothingSeen,
       undecided("there is no check called nope")},
  };
  for (const auto &c : cases)
    EXPECT_EQ(judgeCheck(named, c.seen, c.check), c.verdict) << c.what;
}

TEST(Observation, EqualityAndTextForm) {
  // The two kinds of emptiness must stay distinct in comparison too: no listing against an empty
  // one, and a credential not looked at against one that did not resolve.
  EXPECT_NE(answered(200, std::nullopt), answered(200, Reasons{}));
  EXPECT_NE(nothingSeen, unresolved);
  EXPECT_EQ(nothingSeen, (Observation{std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(show(ran(0, "claude 1.0\n")),
            R"(Observation {seenAnswer = Nothing, seenProgram = Just (Ran 0 "claude 1.0\n"), )"
            R"(seenCredential = Nothing})");
  EXPECT_EQ(show(Observation{Responded{200, Reasons{"a", "b"}}, std::nullopt, false}),
            R"(Observation {seenAnswer = Just (Responded 200 (Just ["a","b"])), )"
            R"(seenProgram = Nothing, seenCredential = Just False})");
  // A negative number is printed in parentheses so that it reads as one argument, while 0 and 200
  // above stand bare.
  EXPECT_EQ(show(ProgramRun{Ran{-1, ""}}), R"(Ran (-1) "")");
  EXPECT_EQ(show(ProgramRun{Missing{}}), "Missing");
  EXPECT_EQ(show(ServerAnswer{Unanswered{"HttpStatus 404"}}), R"(Unanswered "HttpStatus 404")");
}

} // namespace
} // namespace llm
