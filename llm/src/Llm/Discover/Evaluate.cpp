/*
 * Judges a check against one observation and gives Passed, or Failed or Undecided with reasons.
 * judgeCheck makes a Judge for a single call; it settles the listing verdict once, then walks the
 * check recursively and combines the verdicts of the parts. Evidence that was not gathered makes a
 * check undecided, while evidence that contradicts it makes it fail. Named checks are followed
 * without a depth limit, so they must be free of loops, as validateChecks establishes.
 */
#include "Llm/Discover/Evaluate.hpp"

#include "Support/Overloaded.hpp"

#include <algorithm>

namespace llm {

namespace reason {

std::string noAnswer(std::string_view why) { return "no answer: " + std::string(why); }

// The seen value comes first and both have the same type, so swapped arguments would still
// compile: 404 and 200 give "the status is 404, not 200".
std::string statusIsNot(std::int64_t seen, std::int64_t wanted) {
  return "the status is " + std::to_string(seen) + ", not " + std::to_string(wanted);
}

std::string modelsDoNotInclude(std::string_view model) {
  return "the models do not include " + std::string(model);
}

std::string endedWithNot(std::int64_t seen, std::int64_t wanted) {
  return "the program ended with " + std::to_string(seen) + ", not " + std::to_string(wanted);
}

std::string didNotPrint(std::string_view text) {
  return "the program did not print " + std::string(text);
}

// A named check inside is described by its name and not by its definition, since describeCheck
// does not look it up.
std::string holdsAndMustNot(const Check &inner) {
  return "it holds, and must not: " + describeCheck(inner);
}

std::string noCheckCalled(std::string_view name) {
  return "there is no check called " + std::string(name);
}

} // namespace reason

namespace {

// Picks the reasons of one kind of verdict, V being Failed or Undecided, and skips the rest. Order
// and repeats are kept.
template <class V>
void appendReasons(const std::vector<Verdict> &verdicts, std::vector<std::string> &out) {
  for (const auto &v : verdicts)
    if (const auto *r = std::get_if<V>(&v))
      out.insert(out.end(), r->reasons.begin(), r->reasons.end());
}

// The reasons with each repeat after its first place left out.
std::vector<std::string> firstOccurrences(std::vector<std::string> reasons) {
  // Searches the output, not the input, so strings already moved from are never compared. The
  // reasons a, b, a become a, b.
  std::vector<std::string> out;
  for (auto &r : reasons)
    if (std::ranges::find(out, r) == out.end())
      out.push_back(std::move(r));
  return out;
}

// The inner braces make a list of one reason. The Judge relies on a Failed or Undecided verdict
// having at least one.
Verdict failed(std::string reason) { return Failed{{std::move(reason)}}; }
Verdict undecided(std::string reason) { return Undecided{{std::move(reason)}}; }

class Judge {
public:
  // Only the presence of a model list counts: an answer with an empty list is still a listing, and
  // ModelsInclude then fails on its own reason.
  Judge(const Checks &checks, const Observation &seen) : checks_(checks), seen_(seen) {
    // Whether the answer is a listing decides every ListsModels: worked out once.
    if (!seen.seenAnswer)
      listing_ = undecided(std::string(reason::serverNotAsked));
    else if (const auto *u = std::get_if<Unanswered>(&*seen.seenAnswer))
      listing_ = failed(reason::noAnswer(u->reason));
    else if (!std::get<Responded>(*seen.seenAnswer).models)
      listing_ = failed(std::string(reason::notAListing));
    else
      listing_ = Passed{};
  }

  // std::visit needs the same return type from every branch, so a lambda that returns Passed{}
  // directly must state Verdict.
  Verdict operator()(const Check &check) const {
    return std::visit(overloaded{
                          [&](const Status &c) {
                            return answer([&](const Responded &r) -> Verdict {
                              if (r.status == c.status)
                                return Passed{};
                              return failed(reason::statusIsNot(r.status, c.status));
                            });
                          },
                          [&](const ListsModels &) { return listing_; },
                          [&](const ModelsInclude &c) -> Verdict {
                            if (!std::holds_alternative<Passed>(listing_))
                              return listing_;
                            // A passed listing_ means the constructor found a Responded answer
                            // with models, so these accesses need no tests of their own.
                            const auto &models = *std::get<Responded>(*seen_.seenAnswer).models;
                            if (std::ranges::find(models, c.model) != models.end())
                              return Passed{};
                            return failed(reason::modelsDoNotInclude(c.model));
                          },
                          [&](const ExitIs &c) {
                            return program([&](const Ran &r) -> Verdict {
                              if (r.exit == c.code)
                                return Passed{};
                              return failed(reason::endedWithNot(r.exit, c.code));
                            });
                          },
                          [&](const StdoutContains &c) {
                            return program([&](const Ran &r) -> Verdict {
                              // A plain substring search: the text "ok" is also found in "broken",
                              // and an empty text in any output.
                              if (r.output.find(c.text) != std::string::npos)
                                return Passed{};
                              return failed(reason::didNotPrint(c.text));
                            });
                          },
                          [&](const Resolves &) -> Verdict {
                            // Two different questions: whether the credential was looked at, then
                            // whether it resolved. Only the second can fail the check.
                            if (!seen_.seenCredential)
                              return undecided(std::string(reason::credentialNotLookedAt));
                            if (!*seen_.seenCredential)
                              return failed(std::string(reason::doesNotResolve));
                            return Passed{};
                          },
                          [&](const AllOf &c) -> Verdict {
                            // Every part is judged even after a failure, so the verdict names all
                            // the failed parts. A failure outranks an undecided part: passed,
                            // undecided u and failed f give Failed with f, and without the last
                            // part Undecided with u. No parts at all pass.
                            std::vector<Verdict> parts;
                            parts.reserve(c.parts.size());
                            for (const auto &part : c.parts)
                              parts.push_back((*this)(part));
                            if (auto r = firstOccurrences(failedReasons(parts)); !r.empty())
                              return Failed{std::move(r)};
                            if (auto r = firstOccurrences(undecidedReasons(parts)); !r.empty())
                              return Undecided{std::move(r)};
                            return Passed{};
                          },
                          [&](const AnyOf &c) -> Verdict {
                            // The explicit reason matters: without it an empty AnyOf would give a
                            // Failed with no reasons, which an enclosing AllOf would take for a
                            // pass.
                            if (c.parts.empty())
                              return failed(std::string(reason::nothingToHold));
                            std::vector<Verdict> parts;
                            parts.reserve(c.parts.size());
                            for (const auto &part : c.parts) {
                              parts.push_back((*this)(part));
                              // One pass settles it, so later parts are not judged and earlier
                              // reasons are dropped.
                              if (std::holds_alternative<Passed>(parts.back()))
                                return Passed{};
                            }
                            // The reverse of AllOf: an undecided part outranks failures, because
                            // it might have held had it been looked at.
                            if (auto r = firstOccurrences(undecidedReasons(parts)); !r.empty())
                              return Undecided{std::move(r)};
                            // Reached only when every part failed, so the list of reasons is not
                            // empty.
                            return Failed{firstOccurrences(failedReasons(parts))};
                          },
                          [&](const Not &c) -> Verdict {
                            Verdict inner = (*this)(*c.inner);
                            if (std::holds_alternative<Passed>(inner))
                              return failed(reason::holdsAndMustNot(*c.inner));
                            if (std::holds_alternative<Failed>(inner))
                              return Passed{};
                            // Undecided stays undecided, with its reasons: missing evidence must
                            // not become a pass by being negated.
                            return inner;
                          },
                          [&](const Named &c) -> Verdict {
                            const Check *def = lookupCheck(c.name, checks_);
                            // Undecided rather than failed, so that a Not around an unknown name
                            // does not pass.
                            if (!def)
                              return undecided(reason::noCheckCalled(c.name));
                            return (*this)(*def);
                          },
                      },
                      check.alternative);
  }

private:
  // Gives the same verdicts as the constructor for a missing or failed answer, but does not ask
  // for models, so a Status check can pass on an answer that is no listing.
  template <class F> Verdict answer(F onResponse) const {
    if (!seen_.seenAnswer)
      return undecided(std::string(reason::serverNotAsked));
    if (const auto *u = std::get_if<Unanswered>(&*seen_.seenAnswer))
      return failed(reason::noAnswer(u->reason));
    return onResponse(std::get<Responded>(*seen_.seenAnswer));
  }

  // A program that was not run leaves the check undecided; one that was tried and could not run
  // fails it. onRun therefore sees only a real exit code and output.
  template <class F> Verdict program(F onRun) const {
    if (!seen_.seenProgram)
      return undecided(std::string(reason::programNotRun));
    if (std::holds_alternative<Missing>(*seen_.seenProgram))
      return failed(std::string(reason::couldNotRun));
    return onRun(std::get<Ran>(*seen_.seenProgram));
  }

  // Both are references to the caller's objects, which must outlive the Judge.
  const Checks &checks_;
  const Observation &seen_;
  Verdict listing_;
};

} // namespace

// Repeats are kept here; the Judge removes them when it builds a combined verdict.
std::vector<std::string> failedReasons(const std::vector<Verdict> &verdicts) {
  std::vector<std::string> out;
  appendReasons<Failed>(verdicts, out);
  return out;
}

std::vector<std::string> undecidedReasons(const std::vector<Verdict> &verdicts) {
  std::vector<std::string> out;
  appendReasons<Undecided>(verdicts, out);
  return out;
}

// The Judge lives only for this expression, and the verdict returned holds its own reasons.
Verdict judgeCheck(const Checks &checks, const Observation &seen, const Check &check) {
  return Judge(checks, seen)(check);
}

} // namespace llm
