/*
 * Follows discovery from its settings to its findings: writing and reading the section, merging it
 * over a base, refusing unsound sets, listing where to look, and judging what was seen there. A
 * Discovery is obtained from soundDiscovery or effectiveDiscovery, which give the first problem as
 * a sentence instead when something is wrong. judgeProbe then needs such a Discovery, because a
 * probe's check may use names defined in it. Probes and observations are plain values built by
 * hand here, so no port is contacted and no program is run.
 */
#include "Llm/Discover/Discovery.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace llm {
namespace {

// Takes any one of the check forms and wraps it, so the tables need not spell out the outer type.
Check check(auto alternative) { return Check{std::move(alternative)}; }

TEST(DiscoveryJson, EveryCheckForm) {
  const Check notResolves = check(Not{std::make_shared<const Check>(check(Resolves{}))});
  struct Case {
    Check check;
    std::string text;
  };
  // Parts keep the order they were given in, so "b" stays before "a"; only the members of a JSON
  // object are sorted.
  const std::vector<Case> cases = {
      {check(Status{200}), R"({"status":200})"},
      {check(ListsModels{}), R"("lists-models")"},
      {check(ModelsInclude{"m"}), R"({"models-include":"m"})"},
      {check(ExitIs{-1}), R"({"exit-is":-1})"},
      {check(StdoutContains{"v"}), R"({"stdout-contains":"v"})"},
      {check(Resolves{}), R"("resolves")"},
      {check(AllOf{{check(Named{"b"}), check(Named{"a"})}}),
       R"({"all":[{"check":"b"},{"check":"a"}]})"},
      {check(AnyOf{{}}), R"({"any":[]})"},
      {notResolves, R"({"not":"resolves"})"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(writeJson(checkToJson(c.check)), c.text);
  // The two sides hold different pointers, so this passes only if the inner checks themselves are
  // compared.
  EXPECT_EQ(notResolves, check(Not{std::make_shared<const Check>(check(Resolves{}))}));
  EXPECT_NE(notResolves, check(Not{std::make_shared<const Check>(check(ListsModels{}))}));
}

// What is left out depends on the field. False flags, an absent credential, an absent model and an
// empty path suffix vanish, but a model that is present and empty is written as "", and a
// program's empty args are written as [].
TEST(DiscoveryJson, ProbesLeaveOutWhatIsFalseEmptyOrAbsent) {
  const Probe atUrl =
      ProbeServer{ServerProbe{Protocol::OllamaChat, AtUrl{"http://h"}, false, false, std::nullopt,
                              Check{ListsModels{}}, Offer{"o", std::nullopt}}};
  EXPECT_EQ(writeJson(probeToJson(atUrl)),
            R"({"check":"lists-models","kind":"server","offer":{"label":"o"},"protocol":"ollama",)"
            R"("url":"http://h"})");
  const Probe onPorts =
      ProbeServer{ServerProbe{Protocol::OpenAIChat, OnPorts{"host", {8000, 11434}, ""}, true, false,
                              FromEnv{"K"}, Check{Resolves{}}, Offer{"v", ""}}};
  EXPECT_EQ(writeJson(probeToJson(onPorts)),
            R"({"check":"resolves","credential":{"env":"K"},"host":"host","kind":"server",)"
            R"("offer":{"label":"v","model":""},"ports":[8000,11434],"protocol":"openai",)"
            R"("remote":true})");
  const Probe program =
      ProbeProgram{ProgramProbe{"agy", {}, LlmCli::AgyCli, Check{ExitIs{0}}, Offer{"a", {}}}};
  EXPECT_EQ(writeJson(probeToJson(program)),
            R"({"args":[],"check":{"exit-is":0},"cli":"agy","kind":"program",)"
            R"("offer":{"label":"a"},"program":"agy"})");
  EXPECT_EQ(writeJson(discoveryConfigToJson(emptyDiscoveryConfig)), "{}");
  // The section itself leaves out its empty parts, down to {}. The repeated "x" survives, since
  // writing does not tidy the list.
  EXPECT_EQ(writeJson(discoveryConfigToJson(
                DiscoveryConfig{{{"c", Check{Resolves{}}}}, {{"p", program}}, {"x", "x"}})),
            R"({"checks":{"c":"resolves"},"disable":["x","x"],"probes":{"p":)" +
                writeJson(probeToJson(program)) + "}}");
}

// Looks are made in the order of the ports and repeats are not merged, so 8000 given twice is
// looked at twice.
TEST(DiscoveryLooks, OneConnectionPerPortAndOneRunPerProgram) {
  const Probe server = ProbeServer{
      ServerProbe{Protocol::OllamaChat, OnPorts{"127.0.0.1", {8000, 8000, 11434}, ""}, false, false,
                  std::nullopt, Check{ListsModels{}}, Offer{"ollama", std::nullopt}}};
  std::vector<std::string> urls;
  for (const auto &look : probeLooks(server))
    urls.push_back(std::get<LookAtServer>(look).connection.connEndpoint.endpointUrl);
  EXPECT_EQ(urls, (std::vector<std::string>{"http://127.0.0.1:8000", "http://127.0.0.1:8000",
                                            "http://127.0.0.1:11434"}));
  // The last argument is appended to the address as it stands, directly after the port.
  EXPECT_EQ(portUrl("localhost", 8000, "/v1"), "http://localhost:8000/v1");
  const Probe program = ProbeProgram{
      ProgramProbe{"codex", {}, LlmCli::CodexCli, Check{ExitIs{0}}, Offer{"codex", "m"}}};
  const auto looks = probeLooks(program);
  // Stops the test before looks[0] is read from a list that might be empty.
  ASSERT_EQ(looks.size(), 1u);
  EXPECT_EQ(looks[0], (Look{LookRunning{"codex", {}}}));
  // The offer carries the label and the kind of program; the model "m" from the probe does not
  // appear in it.
  EXPECT_EQ(offerOfLook(program, looks[0]), (Offered{OfferProgram{"codex", LlmCli::CodexCli}}));
  // A look at a program does not fit a server probe. The result is empty rather than an error, and
  // judgeProbe has to deal with that.
  EXPECT_EQ(offerOfLook(server, looks[0]), std::nullopt);
}

} // namespace
} // namespace llm

namespace llm {
namespace {

Check use(std::string name) { return Check{Named{std::move(name)}}; }

// Valid apart from what the caller passes in: a label with a space or an undefined check gives
// exactly one kind of problem to test.
Probe agentProbe(std::string label, Check check = Check{ExitIs{0}}) {
  return ProbeProgram{
      ProgramProbe{"codex", {}, LlmCli::CodexCli, std::move(check), Offer{std::move(label), {}}}};
}

// Costs n + 1 steps, counting the AllOf itself.
Check manyLeaves(std::size_t n) { return Check{AllOf{std::vector<Check>(n, Check{Resolves{}})}}; }

// The order of judging is fixed: first the checks by themselves, then the probes by name, and
// labels offered twice only at the end. Within one probe the name comes first, then its fields,
// then undefined checks, then size.
TEST(SoundDiscovery, FirstProblemInOrder) {
  const std::string refused =
      " is not a usable name: use 1 to 40 letters, digits, dots, dashes or underscores";
  struct Case {
    const char *what;
    CheckMap checks;
    ProbeMap probes;
    std::optional<std::string> sentence;
  };
  // The limit holds for the probe's own check with its uses followed. With 998 leaves "big" is 999
  // steps and its use makes 1000, which passes; with 999 leaves "big" passes alone but its use
  // makes 1001. Two uses of "half" cost 1 + 501 + 501 = 1003. Among labels the earliest repeat
  // decides: going from a to d, Y repeats at c before X does at d. Labels that differ in case are
  // different.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, std::nullopt},
      {"the checks' own problem comes first, unprefixed",
       {{"a", use("a")}},
       {{"bad name", agentProbe("x")}},
       "the checks lead back to themselves: a -> a"},
      {"first probe by name",
       {},
       {{"z z", agentProbe("x")}, {"a a", agentProbe("y")}},
       "the probe a a: \"a a\"" + refused},
      {"empty probe name", {}, {{"", agentProbe("x")}}, "the probe : \"\"" + refused},
      {"name before an undefined check",
       {},
       {{"b/", agentProbe("x", use("nope"))}},
       "the probe b/: \"b/\"" + refused},
      {"fields before an undefined check",
       {},
       {{"p", agentProbe("bad label", use("nope"))}},
       "the probe p: \"bad label\"" + refused},
      {"first undefined name only",
       {},
       {{"p", agentProbe("x", Check{AnyOf{{use("u1"), use("u2")}}})}},
       "the probe p uses the check u1, which is not defined"},
      {"1000 steps pass",
       {{"big", manyLeaves(998)}},
       {{"p", agentProbe("x", use("big"))}},
       std::nullopt},
      {"1001 steps are too large",
       {{"big", manyLeaves(999)}},
       {{"p", agentProbe("x", use("big"))}},
       "the probe p has a check that would take more than 1000 steps to judge"},
      {"each use counts",
       {{"half", manyLeaves(499)}},
       {{"p", agentProbe("x", Check{AllOf{{use("half"), use("half")}}})}},
       "the probe p has a check that would take more than 1000 steps to judge"},
      {"labels differing in case",
       {},
       {{"a", agentProbe("X")}, {"b", agentProbe("x")}},
       std::nullopt},
      {"the label whose repeat comes first",
       {},
       {{"a", agentProbe("X")},
        {"b", agentProbe("Y")},
        {"c", agentProbe("Y")},
        {"d", agentProbe("X")}},
       "two probes offer the name Y"},
      {"a probe's problem before a repeated label",
       {},
       {{"a", agentProbe("X")}, {"b", agentProbe("X")}, {"c", agentProbe("x", use("nope"))}},
       "the probe c uses the check nope, which is not defined"},
  };
  for (const auto &c : cases) {
    const auto sound = soundDiscovery(Checks{c.checks}, c.probes);
    // Turns the result into an optional sentence, so that success compares equal to nullopt.
    EXPECT_EQ(sound ? std::nullopt : std::optional(sound.error()), c.sentence) << c.what;
    if (sound) {
      // A sound set keeps its checks and probes exactly as they were given.
      EXPECT_EQ(sound->discoveryChecks().byName, c.checks) << c.what;
      EXPECT_EQ(sound->discoveryProbes(), c.probes) << c.what;
    }
  }
}

// Names are compared with case, so "Ollama" and "ollama" are two entries side by side. On an equal
// name the union takes the first map's value, while an insert replaces the value that was there.
// Deleting a name that is absent changes nothing.
TEST(NameMaps, FirstMapWinsWholeAndDeletingIsIdempotent) {
  const std::map<std::string, int> a = {{"x", 1}, {"Ollama", 2}}, b = {{"x", 9}, {"ollama", 3}};
  EXPECT_EQ(unionByName(a, b),
            (std::map<std::string, int>{{"Ollama", 2}, {"ollama", 3}, {"x", 1}}));
  EXPECT_EQ(unionByName({}, b), b);
  EXPECT_EQ(insertByName("x", 5, a), (std::map<std::string, int>{{"Ollama", 2}, {"x", 5}}));
  EXPECT_EQ(deleteByName("nope", a), a);
  EXPECT_EQ(deleteByName("x", deleteByName("x", a)), deleteByName("x", a));
}

// The steps have an order that shows in the results. The section is laid over the base, the names
// in "disable" are checked against the probes of both, the disabled probes are dropped, and only
// what remains is judged.
TEST(EffectiveDiscovery, SectionOverBase) {
  const auto base = soundDiscovery(
      Checks{{{"ok", Check{ExitIs{0}}}, {"other", Check{ExitIs{1}}}}},
      {{"one", agentProbe("one", use("ok"))}, {"two", agentProbe("two", use("ok"))}});
  // The base is dereferenced below, so a refused base has to end the test here.
  ASSERT_TRUE(base);
  struct Case {
    const char *what;
    DiscoveryConfig section;
    std::optional<std::string> sentence;
    std::vector<std::string> probes;
  };
  // In the list "two", "ok", "zz" the first passes as a probe, and "ok" is refused although a
  // check has that name. Dropping probes before judging is what allows "three" to offer the label
  // "one" once the base probe "one" is disabled. Checks cannot be disabled, so one that uses a
  // missing name is refused even if no probe uses it.
  const std::vector<Case> cases = {
      {"empty section", {}, std::nullopt, {"one", "two"}},
      {"disable a base probe, twice", {{}, {}, {"one", "one"}}, std::nullopt, {"two"}},
      {"disable a section probe",
       {{}, {{"three", agentProbe("three")}}, {"three"}},
       std::nullopt,
       {"one", "two"}},
      {"first name that is no probe",
       {{}, {}, {"two", "ok", "zz"}},
       R"("disable" names ok, which is not a probe)",
       {}},
      {"a bad disable name before an undefined check",
       {{{"c", use("missing")}}, {}, {"One"}},
       R"("disable" names One, which is not a probe)",
       {}},
      {"section probes may use base checks",
       {{}, {{"three", agentProbe("three", use("other"))}}, {}},
       std::nullopt,
       {"one", "three", "two"}},
      {"a replaced check judges the base probes",
       {{{"ok", use("missing")}}, {}, {}},
       "the check ok uses missing, which is not defined",
       {}},
      {"leaving out one of two probes of one label",
       {{}, {{"three", agentProbe("one")}}, {"one"}},
       std::nullopt,
       {"three", "two"}},
      {"a left-out probe is not judged, but every check is",
       {{{"unused", use("missing")}}, {{"bad", agentProbe("bad label", use("nope"))}}, {"bad"}},
       "the check unused uses missing, which is not defined",
       {}},
      {"a left-out probe's problems raise nothing",
       {{}, {{"bad", agentProbe("bad label", use("nope"))}}, {"bad"}},
       std::nullopt,
       {"one", "two"}},
  };
  for (const auto &c : cases) {
    const auto effective = effectiveDiscovery(*base, c.section);
    EXPECT_EQ(effective ? std::nullopt : std::optional(effective.error()), c.sentence) << c.what;
    // A refused section has no probes to compare, and its sentence was compared above.
    if (!effective)
      continue;
    std::vector<std::string> names;
    for (const auto &[name, probe] : effective->discoveryProbes())
      names.push_back(name);
    EXPECT_EQ(names, c.probes) << c.what;
    // "other" is defined only in the base, so finding it shows that a section adds to the base
    // checks and does not replace them all.
    EXPECT_TRUE(effective->discoveryChecks().byName.contains("other")) << c.what;
  }
}

// An entry with the same name is not merged field by field: the new "one" has its own label and
// check, and nothing of the base probe is left. This form takes the three parts of a section as
// separate arguments.
TEST(EffectiveDiscovery, SectionEntriesReplaceTheBaseOnesWhole) {
  const auto base =
      soundDiscovery(Checks{{{"ok", Check{ExitIs{0}}}}}, {{"one", agentProbe("one", use("ok"))}});
  ASSERT_TRUE(base);
  const Probe mine = agentProbe("mine", Check{ListsModels{}});
  const auto effective = effectiveDiscovery(*base, {{"ok", Check{ExitIs{7}}}}, {{"one", mine}}, {});
  ASSERT_TRUE(effective);
  EXPECT_EQ(effective->discoveryProbes(), (ProbeMap{{"one", mine}}));
  EXPECT_EQ(effective->discoveryChecks().byName, (CheckMap{{"ok", Check{ExitIs{7}}}}));
}

} // namespace
} // namespace llm

namespace llm {
namespace {

// The section under "discovery" of a small document, or the failure's text.
std::expected<DiscoveryConfig, std::string> readSection(std::string_view section) {
  // Wraps the section in an outer object, so that the paths in the failures start at $.discovery
  // as they would in a full settings document.
  const auto json = parseJson(R"({"discovery": )" + std::string(section) + "}");
  if (!json)
    return std::unexpected("bad JSON in the test");
  const JsonCursor root(*json);
  auto config = parseDiscoveryConfig(root.at("discovery", *json->find("discovery")));
  if (!config)
    return std::unexpected(config.error().text());
  return *config;
}

// Reading checks the shape only. Odd names such as "" and "a b", repeats, and a disabled name that
// is no probe are accepted here; such problems are for soundDiscovery and effectiveDiscovery to
// find.
TEST(ParseDiscoveryConfig, SectionsAndTheirRefusals) {
  const std::string allowed = "; it has checks probes disable";
  struct Case {
    const char *json;
    std::expected<DiscoveryConfig, std::string> result;
  };
  const auto refused = [](std::string text) { return std::unexpected(std::move(text)); };
  // A null part counts as absent. Unknown members are refused together, in byte order, before any
  // part is read, so the wrong "checks": 5 beside them is not mentioned. The parts are then read
  // as checks, probes, disable, and within checks by name: "claude-cli" is reported although
  // "listing" is written first and is wrong too.
  const std::vector<Case> cases = {
      {"{}", emptyDiscoveryConfig},
      {R"({"checks": null, "probes": null, "disable": null})", emptyDiscoveryConfig},
      {R"({"checks": {}, "probes": {}, "disable": []})", emptyDiscoveryConfig},
      {R"({"disable": ["codex", "codex", "listing"], "checks": {"": "resolves", "a b": "resolves"}})",
       DiscoveryConfig{{{"", Check{Resolves{}}}, {"a b", Check{Resolves{}}}},
                       {},
                       {"codex", "codex", "listing"}}},
      {"[]", refused("Error in $.discovery: parsing discovery failed, expected Object, but "
                     "encountered Array")},
      {"true", refused("Error in $.discovery: parsing discovery failed, expected Object, but "
                       "encountered Boolean")},
      {R"({"probe": {}, "Checks": 1, "checks": 5})",
       refused(R"(Error in $.discovery: discovery has no "Checks" "probe")" + allowed)},
      {R"({"checks": []})", refused("Error in $.discovery.checks: parsing Map ~Text failed, "
                                    "expected Object, but encountered Array")},
      {R"({"probes": "ollama"})", refused("Error in $.discovery.probes: parsing Map ~Text failed, "
                                          "expected Object, but encountered String")},
      {R"({"checks": {"listing": 1, "claude-cli": 2}})",
       refused("Error in $.discovery.checks['claude-cli']: a check is a word or an object")},
      {R"({"checks": {"listing": {"any": [1]}}})",
       refused("Error in $.discovery.checks.listing[0]: a check is a word or an object")},
      {R"({"checks": {"a": 1}, "disable": 1})",
       refused("Error in $.discovery.checks.a: a check is a word or an object")},
      {R"({"probes": {"p": {}}, "disable": 1})",
       refused(R"(Error in $.discovery.probes.p: key "kind" not found)")},
      {R"({"disable": "ollama"})", refused("Error in $.discovery.disable: parsing [] failed, "
                                           "expected Array, but encountered String")},
      {R"({"disable": ["ollama", 3]})", refused("Error in $.discovery.disable[1]: parsing Text "
                                                "failed, expected String, but encountered Number")},
      {R"({"disable": [null]})", refused("Error in $.discovery.disable[0]: parsing Text failed, "
                                         "expected String, but encountered Null")},
  };
  for (const auto &c : cases)
    EXPECT_EQ(readSection(c.json), c.result) << c.json;
}

// The server probe sets both flags and a path suffix, and the program probe leaves its options
// empty, so fields that are written and fields that are left out must both come back as they were.
TEST(ParseDiscoveryConfig, ReadsBackWhatIsWritten) {
  const Probe program =
      ProbeProgram{ProgramProbe{"agy", {}, LlmCli::AgyCli, Check{ExitIs{0}}, Offer{"a", {}}}};
  const Probe server =
      ProbeServer{ServerProbe{Protocol::OpenAIChat, OnPorts{"h", {1, 2}, "/v1"}, true, true,
                              std::nullopt, Check{Named{"c"}}, Offer{"s", "m"}}};
  const DiscoveryConfig config{{{"c", Check{AnyOf{{Check{Status{200}}}}}}},
                               {{"vllm", server}, {"ollama", program}},
                               {"x", "x"}};
  EXPECT_EQ(readSection(writeJson(discoveryConfigToJson(config))), config);
}

} // namespace
} // namespace llm

namespace llm {
namespace {

// Uses the check "listing" by name, so it can be judged only with a set that defines it, as
// judgingDiscovery does.
const Probe portsProbe{
    ProbeServer{ServerProbe{Protocol::OllamaChat, OnPorts{"127.0.0.1", {1, 2}, ""}, false, false,
                            std::nullopt, Check{Named{"listing"}}, Offer{"ollama", std::nullopt}}}};
const Probe codexProbe{ProbeProgram{ProgramProbe{
    "codex", {"--version"}, LlmCli::CodexCli, Check{ExitIs{0}}, Offer{"codex", "gpt"}}}};

Discovery judgingDiscovery() {
  // Dereferenced without a test because this set is sound: the one name used is defined and the
  // two labels differ.
  return *soundDiscovery(
      Checks{{{"listing", Check{AllOf{{Check{Status{200}}, Check{ListsModels{}}}}}}}},
      {{"ollama", portsProbe}, {"codex", codexProbe}});
}

// An absent list of models and an empty one are different answers; the first means that no list
// was read from the reply.
Observation answered(std::int64_t status, std::optional<std::vector<std::string>> models) {
  return Observation{Responded{status, std::move(models)}, std::nullopt, std::nullopt};
}

// Looks are judged in order and the first that passes and fits the probe gives the candidate.
// Failing that, the first miss is kept and later ones are dropped.
TEST(JudgeProbe, FirstCandidateOrFirstMiss) {
  const Discovery d = judgingDiscovery();
  const auto looks = probeLooks(portsProbe);
  const Look run = probeLooks(codexProbe).front();
  // The list is empty but present, and that is enough for ListsModels to hold.
  const Observation listing = answered(200, std::vector<std::string>{});
  const Observation refused{Unanswered{"Transport"}, std::nullopt, std::nullopt};
  const Observation exited{std::nullopt, Ran{0, "codex-cli 1"}, std::nullopt};
  // The offer expected for port i is the very connection that was looked at, so a result from the
  // wrong port does not compare equal.
  const auto offer = [&](std::size_t i) {
    return Offered{OfferServer{std::get<LookAtServer>(looks[i]).connection}};
  };
  struct Case {
    const char *what;
    Probe probe;
    std::vector<std::pair<Look, Observation>> seen;
    Outcome outcome;
  };
  // With both ports failing, the refused connection is reported and not the later 404. A program
  // look paired with the server probe can pass the check and still offer nothing, which is
  // undecided and not failed; it does not keep a later port from being found. The "p" in a
  // candidate is the name handed to judgeProbe, not the label of the offer.
  const std::vector<Case> cases = {
      {"nowhere to look", portsProbe, {}, Missed{Undecided{{"there was nowhere to look"}}}},
      {"the second port passes",
       portsProbe,
       {{looks[0], refused}, {looks[1], listing}},
       Found{Candidate{"p", offer(1)}}},
      {"the first miss is kept",
       portsProbe,
       {{looks[0], refused}, {looks[1], answered(404, std::nullopt)}},
       Missed{Failed{{"no answer: Transport"}}}},
      {"a pass offering nothing",
       portsProbe,
       {{run, Observation{listing}}},
       Missed{Undecided{{"nothing is offered for this look"}}}},
      {"a failing look of the other kind keeps its verdict",
       portsProbe,
       {{run, refused}},
       Missed{Failed{{"no answer: Transport"}}}},
      {"a later fitting pass still wins",
       portsProbe,
       {{run, listing}, {looks[0], listing}},
       Found{Candidate{"p", offer(0)}}},
      {"a program offers its label and kind, no model",
       codexProbe,
       {{run, exited}},
       Found{Candidate{"p", OfferProgram{"codex", LlmCli::CodexCli}}}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(judgeProbe(d, "p", c.probe, c.seen), (Finding{"p", c.outcome})) << c.what;
}

// What counts is the label that is offered, not the name of the probe: "y" becomes configured
// because it offers "codex", while "x" offers "Codex" and stays found. A miss stays a miss even
// when its probe has a configured name. The number and order of the findings are kept.
TEST(MarkConfigured, ExactLabelsOnlyAndOnlyFound) {
  const Candidate codex{"codex", OfferProgram{"codex", LlmCli::CodexCli}};
  const Candidate other{"x", OfferProgram{"Codex", LlmCli::CodexCli}};
  const std::vector<Finding> findings{{"codex", Found{codex}},
                                      {"x", Found{other}},
                                      {"codex", Missed{Failed{{"r"}}}},
                                      {"y", Found{codex}}};
  EXPECT_EQ(markConfigured({}, findings), findings);
  EXPECT_EQ(markConfigured({"codex"}, findings),
            (std::vector<Finding>{{"codex", Configured{codex}},
                                  {"x", Found{other}},
                                  {"codex", Missed{Failed{{"r"}}}},
                                  {"y", Configured{codex}}}));
  // The same candidate under the two outcomes must not compare equal, or the expectation above
  // could not tell them apart.
  EXPECT_NE(Outcome{Found{codex}}, Outcome{Configured{codex}});
}

TEST(ShowDiscovery, PrintedForms) {
  // The literal is split so that the digit 1 is not taken into the hex escape before it.
  const Candidate c{"\xC3\xA9"
                    "1",
                    OfferProgram{"a", LlmCli::AgyCli}};
  // The é is printed by its number 233, and \& separates it from the digit that follows. Records
  // print with the names of their fields.
  const std::string candidate =
      R"(Candidate {candidateProbe = "\233\&1", candidateOffer = OfferProgram "a" AgyCli})";
  EXPECT_EQ(show(c), candidate);
  EXPECT_EQ(show(Outcome{Found{c}}), "Found (" + candidate + ")");
  // An outcome with an argument gets parentheses only when it is itself an argument; the candidate
  // inside has them in both forms.
  EXPECT_EQ(showArg(Outcome{Configured{c}}), "(Configured (" + candidate + "))");
  EXPECT_EQ(show(Outcome{Missed{Passed{}}}), "Missed Passed");
  EXPECT_EQ(show(Outcome{Missed{Failed{{"r"}}}}), R"(Missed (Failed ["r"]))");
  EXPECT_EQ(show(Finding{"p\"\n", Missed{Undecided{{}}}}),
            R"(Finding {findingProbe = "p\"\n", findingOutcome = Missed (Undecided [])})");
  EXPECT_EQ(show(std::vector<Finding>{}), "[]");
  EXPECT_EQ(show(std::vector<Candidate>{c}), "[" + candidate + "]");
  EXPECT_EQ(show(emptyDiscoveryConfig),
            "DiscoveryConfig {configChecks = fromList [], configProbes = fromList [], "
            "configDisable = []}");
  EXPECT_EQ(showArg(emptyDiscoveryConfig).front(), '(');
  // The two maps print in name order, so "a" comes before "z" though it was given second, while
  // the disable list keeps the order it was given in. The byte 7F prints as \DEL.
  EXPECT_EQ(show(DiscoveryConfig{{{"z", Check{Resolves{}}}, {"a", Check{ExitIs{-1}}}},
                                 {{"c", codexProbe}},
                                 {"y\x7F", "b"}}),
            R"(DiscoveryConfig {configChecks = fromList [("a",ExitIs (-1)),("z",Resolves)], )"
            R"(configProbes = fromList [("c",)" +
                show(codexProbe) + R"()], configDisable = ["y\DEL","b"]})");
  // A set without checks or probes is sound, so an empty Discovery can be made and printed.
  const auto empty = soundDiscovery(Checks{}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(show(*empty), "Discovery {discoveryChecks = Checks (fromList []), discoveryProbes = "
                          "fromList []}");
}

} // namespace
} // namespace llm
