/*
 * Handles checks as trees whose leaves may name other checks: it reads and writes them as JSON,
 * renders them as text, and validates a whole set. parseChecks first reads each definition with
 * parseCheck and only then calls validateChecks, because a check may use a name defined later.
 * Validation looks for undefined names, then cycles, then checks that take too many steps, and
 * returns the first problem. References are gathered by one tree walk, which the undefined and
 * cycle searches share, while StepCounter follows names into their definitions.
 */
#include "Llm/Discover/Check.hpp"

#include "Support/Overloaded.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace llm {

namespace {

// Walks the tree depth first and left to right, keeping duplicates: all of a, not b, a gives a, b,
// a. It does not enter the definition behind a name. Kinds without nested checks fall to the empty
// generic case, so a new kind that holds checks needs its own case or its references go unnoticed.
void collectReferences(const Check &check, std::vector<std::string> &out) {
  std::visit(overloaded{
                 [&](const AllOf &c) {
                   for (const auto &part : c.parts)
                     collectReferences(part, out);
                 },
                 [&](const AnyOf &c) {
                   for (const auto &part : c.parts)
                     collectReferences(part, out);
                 },
                 [&](const Not &c) { collectReferences(*c.inner, out); },
                 [&](const Named &c) { out.push_back(c.name); },
                 [](const auto &) {},
             },
             check.alternative);
}

// Names are visited in ascending order, so the same set reports the same problem each time.
std::optional<CheckProblem> firstUndefined(const Checks &checks) {
  for (const auto &[name, check] : checks.byName)
    for (auto &used : checkReferences(check))
      if (!checks.byName.contains(used))
        return Undefined{name, std::move(used)};
  return std::nullopt;
}

// Depth first from each name in ascending order, the finished names shared across starts.
// Iterative, so a long chain of names cannot exhaust the stack.
std::optional<CheckProblem> firstCycle(const Checks &checks) {
  // One name on the current path, the names its definition uses, and the index of the use to
  // follow next, which is where the walk resumes when a deeper frame is done.
  struct Frame {
    std::string name;
    std::vector<std::string> uses;
    std::size_t next = 0;
  };
  // Names whose uses have been followed to the end without meeting a cycle; reaching one again
  // needs no second walk.
  CheckNames finished;
  // Each name on the path and its place there.
  std::map<std::string, std::size_t, std::less<>> onPath;
  std::vector<Frame> path;
  // The place is taken before the push, so it is the index of the new frame in path. The map and
  // the path have to change together.
  const auto enter = [&](const std::string &name, const Check &check) {
    onPath.emplace(name, path.size());
    path.push_back(Frame{name, checkReferences(check)});
  };
  for (const auto &[start, startCheck] : checks.byName) {
    if (finished.contains(start))
      continue;
    enter(start, startCheck);
    while (!path.empty()) {
      Frame &top = path.back();
      if (top.next == top.uses.size()) {
        // The order matters: the name is erased from onPath before it is moved from, and the frame
        // that top refers to is popped last.
        onPath.erase(top.name);
        finished = insertCheckName(std::move(top.name), std::move(finished));
        path.pop_back();
        continue;
      }
      // A copy, because enter pushes onto path, which may reallocate and leave both top and its
      // strings dangling.
      const std::string used = top.uses[top.next++];
      // Meeting a name that is still on the path closes a cycle. With the path a, b, c and c using
      // b, the place is 1 and the names are b, c, b; the lead-in a is left out. A check that uses
      // itself gives a, a.
      if (const auto at = onPath.find(used); at != onPath.end()) {
        std::vector<std::string> names;
        for (std::size_t i = at->second; i < path.size(); ++i)
          names.push_back(path[i].name);
        names.push_back(used);
        return Cyclic{std::move(names)};
      }
      if (finished.contains(used))
        continue;
      // An undefined name has nothing to follow and is passed over; validateChecks reports such
      // names before it gets here.
      if (const Check *def = lookupCheck(used, checks))
        enter(used, *def);
    }
  }
  return std::nullopt;
}

// Makes the object with exactly one member that parseCheck expects.
Json one(std::string_view key, Json value) {
  JsonObject obj;
  obj.emplace(std::string(key), std::move(value));
  return Json(std::move(obj));
}

constexpr std::string_view bareWordTail =
    R"(" is not a check; a bare word is "resolves" or "lists-models", and a defined check is )"
    R"({"check": NAME})";
// Pins the length of the sentence, so an edit that changes it does not compile until this number
// is changed too.
static_assert(bareWordTail.size() == 101);

// Reads a member's value with the reader, a failure standing at the check object itself.
template <class T, class F>
[[nodiscard]] JsonResult<T> memberValue(const JsonCursor &object, const std::string &key,
                                        const Json &member, F read) {
  // The cursor handed to the reader stands one step below the object, at the key. On failure just
  // that step is removed: with the object at depth 2, a failure path of 3 steps ends at the
  // object, and one of 4 steps loses index 2 but keeps its last. The size test keeps the erase
  // inside the path.
  auto v = read(object.at(key, member));
  if (!v) {
    JsonFailure failure = std::move(v.error());
    const std::size_t depth = object.path().size();
    if (failure.path.size() > depth)
      failure.path.erase(failure.path.begin() + static_cast<std::ptrdiff_t>(depth));
    return std::unexpected(std::move(failure));
  }
  return std::move(*v);
}

// Make and T come first because callers spell them out, while F is deduced from the reader.
template <class Make, class T, class F>
[[nodiscard]] JsonResult<Check> build(const JsonCursor &object, const std::string &key,
                                      const Json &member, F read, Make make) {
  auto v = memberValue<T>(object, key, member, read);
  if (!v)
    return std::unexpected(std::move(v.error()));
  return Check{make(std::move(*v))};
}

} // namespace

// The pointer leads into the map, so it lasts only as long as the entry does.
const Check *lookupCheck(const std::string &name, const Checks &checks) {
  const auto it = checks.byName.find(name);
  return it == checks.byName.end() ? nullptr : &it->second;
}

std::vector<std::string> checkReferences(const Check &check) {
  std::vector<std::string> out;
  collectReferences(check, out);
  return out;
}

// Lists each missing name once, in order of first use: x, y, x gives x, y. Only names written in
// the check itself count, not those used by the definitions it refers to.
std::vector<std::string> undefinedReferences(const Checks &checks, const Check &check) {
  std::vector<std::string> out;
  for (auto &name : checkReferences(check))
    if (!checks.byName.contains(name) && std::ranges::find(out, name) == out.end())
      out.push_back(std::move(name));
  return out;
}

// Each call starts at depth 1 with a fresh flag, but the memo is kept between calls. Its counts
// are stored by name, so they hold only while the definitions stay unchanged.
std::int64_t StepCounter::operator()(const Check &check) {
  bool cut = false;
  return count(check, 1, cut);
}

// `depth` counts the nodes from the first check asked about down to this one; every one of
// them is a step of that check. `cut` tells that the walk stopped at the depth bound below
// this node, so the count is exact only for the check first asked about.
std::int64_t StepCounter::count(const Check &check, std::int64_t depth, bool &cut) {
  // Counts saturate at this value. It means "over the limit" and keeps the sums small enough not
  // to overflow, however often definitions are reused.
  constexpr std::int64_t tooLarge = stepLimit + 1;
  // Each node above has already cost one step, so passing this depth proves the first check too
  // large. The bound also ends the recursion on cyclic names.
  if (depth > stepLimit) {
    cut = true;
    return tooLarge;
  }
  // Starts at 1 for the node itself, so a list of a status and a negated status counts 1 + 1 + 2 =
  // 4. It stops early once the limit is passed, as further parts cannot bring the sum down.
  const auto sumParts = [&](const std::vector<Check> &parts) {
    std::int64_t sum = 1;
    for (const auto &part : parts) {
      sum += count(part, depth + 1, cut);
      if (sum >= tooLarge)
        return tooLarge;
    }
    return sum;
  };
  return std::visit(
      overloaded{
          [&](const AllOf &c) { return sumParts(c.parts); },
          [&](const AnyOf &c) { return sumParts(c.parts); },
          [&](const Not &c) { return std::min(tooLarge, 1 + count(*c.inner, depth + 1, cut)); },
          [&](const Named &c) -> std::int64_t {
            // An undefined name counts as a single step, with no definition to add.
            const auto it = checks_->find(c.name);
            if (it == checks_->end())
              return 1;
            if (const auto known = memo_.find(c.name); known != memo_.end())
              return std::min(tooLarge, 1 + known->second);
            // A separate flag shows whether this definition was cut short. A cut count depends on
            // the depth at which the name was met: a one-step definition reached just past the
            // bound yields tooLarge, though its own count is 1. Such a count is not remembered,
            // and the flag is passed up so that enclosing names are not remembered either.
            bool below = false;
            const std::int64_t n = count(it->second, depth + 1, below);
            if (below)
              cut = true;
            else
              memo_.emplace(c.name, n);
            // The memo holds the definition's own count, and the step for the name is added at
            // each use: a definition of 3 steps makes its name cost 4.
            return std::min(tooLarge, 1 + n);
          },
          [](const auto &) -> std::int64_t { return 1; },
      },
      check.alternative);
}

std::optional<CheckProblem> validateChecks(const Checks &checks) {
  if (auto p = firstUndefined(checks))
    return p;
  if (auto p = firstCycle(checks))
    return p;
  // One counter serves the whole loop, so counts remembered for one check are reused by the next.
  // A check of exactly stepLimit steps still passes.
  StepCounter steps(checks);
  for (const auto &[name, check] : checks.byName)
    if (steps(check) > stepLimit)
      return TooLarge{name};
  return std::nullopt;
}

std::string problemText(const CheckProblem &problem) {
  return std::visit(overloaded{
                        [](const Undefined &p) {
                          return "the check " + p.check + " uses " + p.used +
                                 ", which is not defined";
                        },
                        [](const Cyclic &p) {
                          // The names already end with the one that closes the cycle, so a, b, a
                          // reads "a -> b -> a".
                          std::string out = "the checks lead back to themselves: ";
                          for (std::size_t i = 0; i < p.names.size(); ++i) {
                            if (i > 0)
                              out += " -> ";
                            out += p.names[i];
                          }
                          return out;
                        },
                        [](const TooLarge &p) {
                          return "the check " + p.check + " would take more than " +
                                 std::to_string(stepLimit) + " steps to judge";
                        },
                    },
                    problem);
}

// Mirrors parseCheck: two kinds are bare words and the others are objects with one member, so
// ExitIs{0} becomes {"exit-is": 0}. A new kind has to be added in both functions. Nested checks
// recurse, through checkListToJson where there is a list.
Json checkToJson(const Check &check) {
  return std::visit(
      overloaded{
          [](const Status &c) { return one("status", Json(c.status)); },
          [](const ListsModels &) { return Json("lists-models"); },
          [](const ModelsInclude &c) { return one("models-include", Json(c.model)); },
          [](const ExitIs &c) { return one("exit-is", Json(c.code)); },
          [](const StdoutContains &c) { return one("stdout-contains", Json(c.text)); },
          [](const Resolves &) { return Json(resolvesWord); },
          [](const AllOf &c) { return one(allWord, checkListToJson(c.parts)); },
          [](const AnyOf &c) { return one(anyWord, checkListToJson(c.parts)); },
          [](const Not &c) { return one(notWord, checkToJson(*c.inner)); },
          [](const Named &c) { return one(checkWord, Json(c.name)); },
      },
      check.alternative);
}

// Accepts a known bare word or an object with a single key, and that key selects the kind. Names
// of other checks are taken as written; whether they are defined is judged only when a whole set
// is validated.
JsonResult<Check> parseCheck(const JsonCursor &value) {
  const Json &json = value.json();
  if (const std::string *word = json.asString()) {
    if (*word == resolvesWord)
      return Check{Resolves{}};
    if (*word == "lists-models")
      return Check{ListsModels{}};
    std::string sentence = "\"";
    sentence += *word;
    sentence += bareWordTail;
    return std::unexpected(value.fail(std::move(sentence)));
  }
  const JsonObject *object = json.asObject();
  if (!object)
    return std::unexpected(value.fail("a check is a word or an object"));
  if (object->empty())
    return std::unexpected(value.fail("a check names one thing, and this one is empty"));
  // The keys are listed in the object's order, as in "a check names one thing, not exit-is,
  // status".
  if (object->size() > 1) {
    std::string sentence = "a check names one thing, not ";
    bool first = true;
    for (const auto &[key, member] : *object) {
      if (!first)
        sentence += ", ";
      first = false;
      sentence += key;
    }
    return std::unexpected(value.fail(std::move(sentence)));
  }
  // Exactly one member is left at this point, so taking the first is enough. The helpers below fix
  // the reader for a type of value and leave only the wrapping to the caller.
  const auto &[key, member] = *object->begin();
  const auto integer = [&](auto make) {
    return build<decltype(make), std::int64_t>(value, key, member, readInt64, make);
  };
  const auto text = [&](auto make) {
    return build<decltype(make), std::string>(value, key, member, readText, make);
  };
  const auto list = [&](auto make) {
    return build<decltype(make), std::vector<Check>>(value, key, member, parseCheckList, make);
  };
  if (key == "status")
    return integer([](std::int64_t n) { return Status{n}; });
  if (key == "models-include")
    return text([](std::string t) { return ModelsInclude{std::move(t)}; });
  if (key == "exit-is")
    return integer([](std::int64_t n) { return ExitIs{n}; });
  if (key == "stdout-contains")
    return text([](std::string t) { return StdoutContains{std::move(t)}; });
  if (key == allWord)
    return list([](std::vector<Check> parts) { return AllOf{std::move(parts)}; });
  if (key == anyWord)
    return list([](std::vector<Check> parts) { return AnyOf{std::move(parts)}; });
  // Make precedes T in build's template list, so it has to be written out; the lambda captures
  // nothing and therefore converts to this function pointer. The inner check is put behind a
  // shared pointer to const, as Not holds its check by pointer and not by value.
  if (key == notWord)
    return build<Not (*)(Check), Check>(value, key, member, parseCheck, [](Check inner) {
      return Not{std::make_shared<const Check>(std::move(inner))};
    });
  if (key == checkWord)
    return text([](std::string t) { return Named{std::move(t)}; });
  return std::unexpected(value.fail("unknown check " + key));
}

JsonResult<std::vector<Check>> parseCheckList(const JsonCursor &value) {
  return readList<Check>(value, parseCheck);
}

JsonResult<Checks> parseChecks(const JsonCursor &value) {
  const JsonObject *object = value.json().asObject();
  if (!object)
    return std::unexpected(value.fail(mismatchMessage("Checks", "Object", value.json())));
  Checks checks;
  for (const auto &[name, member] : *object) {
    auto check = parseCheck(value.at(name, member));
    if (!check)
      return std::unexpected(std::move(check.error()));
    // The hint affects speed only: names arriving in ascending order each belong at the end.
    checks.byName.emplace_hint(checks.byName.end(), name, std::move(*check));
  }
  // The failure stands at the whole object, since a cycle can involve several of its members.
  if (auto problem = validateChecks(checks))
    return std::unexpected(value.fail(problemText(*problem)));
  return checks;
}

// The inner check is shown as an argument, so a negation inside another gets parentheses: "Not
// (Not ...)".
void showsPrec(std::string &out, int d, const Not &check) {
  const bool paren = d >= argPrec;
  if (paren)
    out += '(';
  out += "Not ";
  showsPrec(out, argPrec, *check.inner);
  if (paren)
    out += ')';
}

// Passes the precedence straight to the kind held, so the Check wrapper leaves no trace in the
// text.
void showsPrec(std::string &out, int d, const Check &check) {
  std::visit([&](const auto &alt) { showsPrec(out, d, alt); }, check.alternative);
}

void showsPrec(std::string &out, int d, const Checks &checks) {
  const bool paren = d >= argPrec;
  if (paren)
    out += '(';
  out += "Checks ";
  showsFromList(out, argPrec, checks.byName);
  if (paren)
    out += ')';
}

void PrintTo(const Check &check, std::ostream *os) { printShown(os, show(check)); }
void PrintTo(const Not &check, std::ostream *os) { printShown(os, show(check)); }
void PrintTo(const Checks &checks, std::ostream *os) { printShown(os, show(checks)); }

Json checkListToJson(const std::vector<Check> &checks) {
  JsonArray out;
  out.reserve(checks.size());
  for (const auto &check : checks)
    out.push_back(checkToJson(check));
  return Json(std::move(out));
}

// Describes only the outermost kind below the negations; lists are not expanded into their parts.
// Each Not must hold a non-null check, because the loop follows the pointer without testing it.
std::string describeCheck(const Check &check) {
  // Iterative over nested `Not`s, so no depth can exhaust the stack.
  std::size_t nots = 0;
  const Check *at = &check;
  while (const auto *n = std::get_if<Not>(&at->alternative)) {
    ++nots;
    at = n->inner.get();
  }
  // The loop above ends at something other than a Not, so the empty case for it is never taken and
  // is there to complete the visitor.
  std::string inner = std::visit(
      overloaded{
          [](const Status &c) { return "the status is " + std::to_string(c.status); },
          [](const ListsModels &) { return std::string("the answer lists models"); },
          [](const ModelsInclude &c) { return "the models include " + c.model; },
          [](const ExitIs &c) { return "the program ends with " + std::to_string(c.code); },
          [](const StdoutContains &c) { return "the program prints " + c.text; },
          [](const Resolves &) { return std::string("the credential resolves"); },
          [](const AllOf &) { return std::string("all of its parts hold"); },
          [](const AnyOf &) { return std::string("one of its parts holds"); },
          [](const Not &) { return std::string(); },
          [](const Named &c) { return "the check " + c.name; },
      },
      at->alternative);
  std::string out;
  // Each negation adds six characters, five for the opening "not (" and one for the closing
  // parenthesis. Two around an exit check give "not (not (the program ends with 0))".
  out.reserve(nots * 6 + inner.size());
  for (std::size_t i = 0; i < nots; ++i)
    out += "not (";
  out += inner;
  out.append(nots, ')');
  return out;
}

// Writes the map as it stands, without validating it.
Json checksToJson(const CheckMap &checks) {
  JsonObject obj;
  for (const auto &[name, check] : checks)
    obj.emplace(name, checkToJson(check));
  return Json(std::move(obj));
}

} // namespace llm
