/*
 * Pins the exact sentences and lines that the gateway's configuration code returns: the first
 * problem found in a configuration, the error for JSON that cannot be read, and the list of
 * differences between two configurations. Small builders make the parts, sound() joins them into a
 * configuration that passes, and edited() changes a fresh copy of it for one case. Most tests walk
 * a table and compare whole strings, so a reworded message or a changed order of checks fails
 * here. The tests share no mutable state and can run in any order.
 */
#include "Gateway/Config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace gateway {
namespace {

using llm::CliTool;
using llm::LlmCli;

// Unwraps the result without looking at it, so pass only text that parseOrigin accepts.
Origin origin(std::string_view text) { return parseOrigin(text).value(); }

// The default matters in the screener tests: a ClaudeCli backend may serve a model screener once
// specRemote is set, while a CodexCli one is refused even then.
BackendSpec cliBackend(std::string label, LlmCli cli = LlmCli::ClaudeCli) {
  return BackendSpec{BackendLabel{std::move(label)}, llm::CliBackend{cli}};
}

// The default address is a loopback one, so a model screener on this backend needs no specRemote.
// Pass another URL to get a server that counts as remote.
BackendSpec serverBackend(std::string label, std::string url = "http://127.0.0.1:11434") {
  llm::ServerEndpoint endpoint;
  endpoint.endpointUrl = std::move(url);
  return BackendSpec{BackendLabel{std::move(label)}, llm::ServerBackend{endpoint}};
}

// The third member stays empty here; SiteLines sets grantAccepted on a copy where a case needs it.
Grant grant(std::string backend, std::string scope,
            std::optional<std::string> policy = std::nullopt) {
  return Grant{BackendLabel{std::move(backend)}, ScopeName{std::move(scope)}, std::nullopt,
               std::move(policy)};
}

// With the defaults this is an unblocked site with no grants, which checkConfig accepts. A blocked
// site must keep its grants empty to pass.
Site site(std::string_view at, std::vector<Grant> grants = {}, bool blocked = false,
          std::optional<std::string> note = std::nullopt) {
  return Site{origin(at), std::move(grants), blocked, std::move(note)};
}

Rule rule(std::string screener, std::string category, double at, Action action) {
  return Rule{std::move(screener), Category{std::move(category)}, Score{at}, action};
}

PolicyRule policyRule(Rule r, bool final = false) { return PolicyRule{std::move(r), final}; }

// The word override is special only after a member function's declarator, so it is a legal
// function name here, as final is a legal parameter name above.
Override override(std::string screener, std::string category) {
  return Override{std::move(screener), Category{std::move(category)}};
}

// The right that turns a scope into one that gives rights. Such a scope must name a policy, while
// a scope without rights need not.
const llm::Power readAnywhere{CliTool::ReadFiles, llm::Anywhere{}};

// Takes the map by value so that the string lists can be moved out of it. An empty map gives a
// screener without categories, and an empty list or string is kept as it is, which the failing
// cases rely on.
PatternsSpec patterns(std::map<std::string, std::vector<std::string>> byCategory) {
  PatternsSpec spec;
  // Map keys are const, so the category is copied while its strings are moved.
  for (auto &[category, strings] : byCategory)
    spec.patterns.emplace(Category{category}, std::move(strings));
  return spec;
}

// Sets only the backend, the model and one category, harm. The time, the limit and the remote flag
// keep their defaults, which must themselves pass checkScreeners, or the first case of
// ModelScreeners would fail.
ModelSpec modelScreener(std::string backend, std::string model = "guard-1") {
  ModelSpec spec;
  spec.specBackend = BackendLabel{std::move(backend)};
  spec.specModel = std::move(model);
  spec.specCategories = {{Category{"harm"}, "harmful content"}};
  return spec;
}

// A configuration that passes every stage: a local server granted in a scope without rights,
// one screener, one policy that reads it.
Config sound() {
  Config config;
  config.cfgBackends = {serverBackend("local")};
  config.cfgScreeners = {{"words", patterns({{"harm", {"bad"}}})}};
  // The policy open has no rules and no scope uses it. The policy careful depends on the screener
  // words scoring harm, so a case that replaces that screener can break the policy too.
  config.cfgPolicies = {
      {"open", Policy{}},
      {"careful", Policy{{}, {policyRule(rule("words", "harm", 0.5, Action::Block))}, {}}}};
  // This scope gives no rights and so needs no policy. It names careful all the same, which lets
  // SectionOrder see its screening weaken when that policy loses its rules.
  config.cfgScopes = {{ScopeName{"plain"}, Scope{{}, "careful"}}};
  // The grant ties the site to the backend local and the scope plain. A case that replaces either
  // list must keep these names, or the grant check fails first.
  config.cfgSites = {site("http://localhost:3000", {grant("local", "plain")})};
  return config;
}

using Edit = std::function<void(Config &)>;

// Starts from a new sound() on each call, so one case's edit cannot reach the next.
Config edited(const Edit &edit) {
  Config config = sound();
  edit(config);
  return config;
}

TEST(ConfigCheck, SoundConfigurationsPass) {
  // An empty optional means that no problem was found; otherwise the result holds one sentence.
  EXPECT_EQ(checkConfig(sound()), std::nullopt);
  EXPECT_EQ(checkConfig(Config{}), std::nullopt);
  // 1 and 65535 are the ends of the accepted range; OneProblemEach tries 0 and 65536, just outside
  // it.
  for (std::int64_t port : {1, 8080, 65535})
    EXPECT_EQ(checkConfig(edited([&](Config &c) { c.cfgPort = port; })), std::nullopt) << port;
  // Names differing in case or by a trailing space are different names.
  EXPECT_EQ(checkConfig(edited([](Config &c) {
              // The label local stays in the list because the site's grant still refers to it.
              c.cfgBackends = {serverBackend("A"), serverBackend("a"), serverBackend("a "),
                               serverBackend("local")};
            })),
            std::nullopt);
  // A blocked site without grants, the unlisted choice, the lock and a note change nothing.
  EXPECT_EQ(checkConfig(edited([](Config &c) {
              c.cfgSites.push_back(site("https://b.example", {}, true, "no"));
              c.cfgUnlisted = Unlisted::RefuseUnlisted;
              c.cfgLocked = true;
            })),
            std::nullopt);
}

// Only the first problem is reported, so cases with two or more problems fix the order of the
// checks. The port comes first and repeated backends come before repeated sites. A blocked site
// with grants comes before bad grants, then follow blank scope names, screeners, policies and
// scopes. Retention comes before limits, and limits before discovery. Moving a check changes which
// sentence a user sees.
TEST(ConfigCheck, OneProblemEach) {
  struct Case {
    const char *what;
    Edit edit;
    // A plain string rather than an optional, because each case here must fail: an empty result
    // never equals a string.
    std::string sentence;
  };
  const Case cases[] = {
      {"port 0", [](Config &c) { c.cfgPort = 0; }, "the port 0 is not a port"},
      {"negative port", [](Config &c) { c.cfgPort = -1; }, "the port -1 is not a port"},
      {"port above range", [](Config &c) { c.cfgPort = 65536; }, "the port 65536 is not a port"},
      {"labels a b b a",
       [](Config &c) {
         // Reading from the left, the first label met for a second time is b, at the third place.
         // The label a also repeats, but only at the fourth, so coming first in the list does not
         // decide it.
         c.cfgBackends = {serverBackend("a"), serverBackend("b"), serverBackend("b"),
                          serverBackend("a"), serverBackend("local")};
       },
       "the backend b is listed twice"},
      {"labels a b a b",
       [](Config &c) {
         // Here the third entry is the second a, so a is named although b repeats as well. The
         // repeats need not be neighbours.
         c.cfgBackends = {serverBackend("a"), serverBackend("b"), serverBackend("a"),
                          serverBackend("b"), serverBackend("local")};
       },
       "the backend a is listed twice"},
      {"origin twice",
       [](Config &c) {
         // The two entries differ in the blocked flag, yet they collide, since the origin alone
         // identifies a site.
         c.cfgSites.push_back(site("https://b.example"));
         c.cfgSites.push_back(site("https://b.example", {}, true));
       },
       "the site https://b.example is listed twice"},
      {"blocked site with a grant, after a site with a bad grant",
       [](Config &c) {
         // The bad grant sits on an earlier site than the blocked one, yet the blocked site is
         // reported. All sites are therefore tested for this rule before a grant is looked up.
         c.cfgSites[0].siteGrants.push_back(grant("missing", "plain"));
         c.cfgSites.push_back(site("https://b.example", {grant("local", "plain")}, true));
       },
       "the site https://b.example is blocked, and a blocked site has no grants"},
      {"grant of an unknown backend, the first bad grant of the first bad site",
       [](Config &c) {
         // The site already holds one good grant, so missing is its second and other its third.
         // The first bad one is named, and the later site's gone is not reached.
         c.cfgSites[0].siteGrants.push_back(grant("missing", "plain"));
         c.cfgSites[0].siteGrants.push_back(grant("other", "plain"));
         c.cfgSites.push_back(site("https://b.example", {grant("gone", "plain")}));
       },
       "the site http://localhost:3000 grants missing: there is no backend called missing"},
      {"grant problem beats a blank scope name",
       [](Config &c) {
         // The backend exists and only the scope is unknown. The sentence still identifies the
         // grant by its backend, local.
         c.cfgSites[0].siteGrants = {grant("local", "nowhere")};
         c.cfgScopes[ScopeName{" "}] = Scope{};
       },
       "the site http://localhost:3000 grants local: there is no scope called nowhere"},
      {"blank scope name beats a screener problem",
       [](Config &c) {
         // Emptying words also leaves the policy careful pointing at a category that is no longer
         // scored, but the blank scope name is found before either problem.
         c.cfgScopes[ScopeName{""}] = Scope{};
         c.cfgScreeners["words"] = patterns({});
       },
       "a scope needs a name"},
      {"screener beats policy",
       [](Config &c) {
         // One empty string spoils the list even though bad stands beside it.
         c.cfgScreeners["words"] = patterns({{"harm", {"bad", ""}}});
         c.cfgPolicies["careful"].policyRules.push_back(
             policyRule(rule("gone", "x", 1, Action::Warn)));
       },
       "the screener words has no strings, or an empty one, for harm"},
      {"policy beats scope",
       [](Config &c) {
         // Overrides are held to the same rule as policy rules: the category must be one that the
         // screener scores, and words scores only harm.
         c.cfgPolicies["careful"].policyOverrides.push_back(override("words", "spam"));
         c.cfgScopes[ScopeName{"wide"}] = Scope{{readAnywhere}, std::nullopt};
       },
       "the policy careful names spam for the screener words, which does not score it"},
      {"scope with rights and no policy",
       [](Config &c) {
         c.cfgScopes[ScopeName{"wide"}] = Scope{{readAnywhere}, std::nullopt};
       },
       "the scope wide gives rights and names no policy; name one, even one with no rules, to "
       "say what screens it"},
      {"retention beats limits",
       [](Config &c) {
         // Which coarsening is allowed depends on the class of event; conversations can be
         // stripped but not dropped. The limit of 0 is a second problem that must stay unreported.
         c.cfgRetention.retentionRules[EventClass::Conversations] = After{30, Coarsening::Drop};
         c.cfgLimits.setWaiting = 0;
       },
       "retention: conversations cannot drop; it can strip"},
      {"limits beat discovery",
       [](Config &c) {
         // The field setWaiting is the setting that the message calls maxPending, not to be
         // confused with the separate field setPending.
         c.cfgLimits.setWaiting = 0;
         c.cfgDiscovery.configDisable = {"no-such-probe"};
       },
       "limits: maxPending is 0, and may be from 1 to 100"},
      {"discovery", [](Config &c) { c.cfgDiscovery.configDisable = {"no-such-probe"}; },
       "the discovery: \"disable\" names no-such-probe, which is not a probe"},
      {"a bad port before every other problem",
       [](Config &c) {
         // Also adds a repeated backend, a repeated site, a blank scope name and a limit of 0,
         // each of which would be reported on its own.
         c.cfgPort = 70000;
         c.cfgBackends.push_back(serverBackend("local"));
         c.cfgSites.push_back(c.cfgSites[0]);
         c.cfgScopes[ScopeName{""}] = Scope{};
         c.cfgLimits.setWaiting = 0;
       },
       "the port 70000 is not a port"},
      {"a repeated backend before a repeated site",
       [](Config &c) {
         c.cfgBackends.push_back(serverBackend("local"));
         c.cfgSites.push_back(c.cfgSites[0]);
       },
       "the backend local is listed twice"},
  };
  // The label after each comparison tells which row failed, since the loop gives one source line
  // for all of them.
  for (const auto &c : cases)
    EXPECT_EQ(checkConfig(edited(c.edit)), c.sentence) << c.what;
}

// The result holds each occurrence after the first, in the order met, and compares by exact text.
TEST(ConfigCheck, RepeatedEntries) {
  using List = std::vector<std::string>;
  EXPECT_EQ(repeatedEntries({}), List{});
  EXPECT_EQ(repeatedEntries({"a", "b", "c"}), List{});
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(repeatedEntries({"a", "b", "b", "a"}), (List{"b", "a"}));
  // The third, fourth and fifth entries are repeats, so the result is a, b, a: an entry seen three
  // times appears twice.
  EXPECT_EQ(repeatedEntries({"a", "b", "a", "b", "a"}), (List{"a", "b", "a"}));
  EXPECT_EQ(repeatedEntries({"A", "a", "a "}), List{});
}

TEST(ScreenerCheck, PatternsAndModelCategories) {
  const std::vector<BackendSpec> backends = {serverBackend("local")};
  // Has an empty model name as well as no categories, to show that the missing categories are
  // reported first.
  ModelSpec noCategories = modelScreener("local", "");
  noCategories.specCategories.clear();
  struct Case {
    const char *what;
    ScreenerMap screeners;
    // An empty optional marks a case that must pass.
    std::optional<std::string> sentence;
  };
  // Screeners and their categories are visited in map order, which compares bytes, so upper case
  // comes first: B (66) is reported before b (98), and the screener Z (90) before b. Only an empty
  // string is refused; a single space counts as text, and repeats are allowed within a category or
  // across two. A screener with an empty name is not refused for its name, which leaves two spaces
  // in the sentence.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"a single space is a string", {{"s", patterns({{"harm", {" "}}})}}, std::nullopt},
      {"repeats pass", {{"s", patterns({{"a", {"x", "x"}}, {"b", {"x"}}})}}, std::nullopt},
      {"no categories", {{"filters", patterns({})}}, "the screener filters has no categories"},
      {"empty list",
       {{"filters", patterns({{"insults", {}}})}},
       "the screener filters has no strings, or an empty one, for insults"},
      {"empty string after others",
       {{"filters", patterns({{"insults", {"a", "b", ""}}})}},
       "the screener filters has no strings, or an empty one, for insults"},
      {"first bad category in code-point order",
       {{"f", patterns({{"b", {}}, {"B", {""}}, {"a", {"ok"}}})}},
       "the screener f has no strings, or an empty one, for B"},
      {"first bad screener in code-point order",
       {{"b", patterns({})}, {"Z", patterns({{"x", {}}})}},
       "the screener Z has no strings, or an empty one, for x"},
      {"empty name", {{"", patterns({})}}, "the screener  has no categories"},
      {"model without categories, before its other problems",
       {{"m", noCategories}},
       "the screener m has no categories"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(checkScreeners(backends, c.screeners), c.sentence) << c.what;
}

TEST(ScreenerCheck, ModelScreeners) {
  // Two backends share the label local, the first on this machine and the second remote. The first
  // must win the lookup, or the opening case would ask for leave to go remote. Calling
  // checkScreeners directly makes this list possible, since checkConfig refuses repeated labels
  // earlier.
  const std::vector<BackendSpec> backends = {
      serverBackend("local"), serverBackend("cloud", "https://models.example.com/v1"),
      cliBackend("agent"), cliBackend("reader", LlmCli::CodexCli),
      serverBackend("local", "https://later.example.com")};
  // Builds a screener that passes apart from its backend and then applies one edit, so each row
  // shows only what differs.
  auto with = [](std::string backend, const std::function<void(ModelSpec &)> &edit) {
    ModelSpec spec = modelScreener(std::move(backend));
    edit(spec);
    return spec;
  };
  // For rows where the choice of backend is the whole case.
  const auto same = [](ModelSpec &) {};
  const std::string time = "the screener m has a time that is not from 1 to 300 seconds";
  const std::string limit = "the screener m has a limit that is not from 1 to 1000000 characters";
  // Remote servers and command line agents get the same ending, because both send text off the
  // machine.
  const std::string leaves =
      ", which sends text off this machine; say \"remote\": true to allow it";
  struct Case {
    const char *what;
    ModelSpec spec;
    std::optional<std::string> sentence;
  };
  // The time is checked before the limit, and the limit before the model name. Backend labels are
  // matched by exact text. Leave is needed for a remote server and for an agent, but it does not
  // excuse a backend that can use tools: reader is refused with specRemote set, because text from
  // a page could steer those tools. A model name of one space passes, since only the empty name is
  // refused.
  const Case cases[] = {
      {"local server, first of two with its label", with("local", same), std::nullopt},
      {"bounds included",
       with("local",
            [](ModelSpec &s) {
              // The largest allowed time with the smallest limit; the next case swaps the ends, so
              // the two together cover all four bounds.
              s.specTimeout = 300;
              s.specLimit = 1;
            }),
       std::nullopt},
      {"bounds included, other ends",
       with("local",
            [](ModelSpec &s) {
              s.specTimeout = 1;
              s.specLimit = 1'000'000;
            }),
       std::nullopt},
      {"timeout 0", with("local", [](ModelSpec &s) { s.specTimeout = 0; }), time},
      {"timeout 301", with("local", [](ModelSpec &s) { s.specTimeout = 301; }), time},
      {"timeout -5", with("local", [](ModelSpec &s) { s.specTimeout = -5; }), time},
      {"largest timeout",
       with("local",
            [](ModelSpec &s) { s.specTimeout = std::numeric_limits<std::int64_t>::max(); }),
       time},
      {"bad time before bad limit",
       with("local",
            [](ModelSpec &s) {
              // Both values are just below their ranges, and only the time is reported.
              s.specTimeout = 0;
              s.specLimit = 0;
            }),
       time},
      {"limit 0", with("local", [](ModelSpec &s) { s.specLimit = 0; }), limit},
      {"limit -1", with("local", [](ModelSpec &s) { s.specLimit = -1; }), limit},
      {"bad limit before empty model",
       with("local",
            [](ModelSpec &s) {
              // One more than the largest allowed limit, together with an empty model name that
              // must stay unreported.
              s.specLimit = 1'000'001;
              s.specModel = "";
            }),
       limit},
      {"empty model", with("local", [](ModelSpec &s) { s.specModel = ""; }),
       "the screener m names no model"},
      {"model of a space", with("local", [](ModelSpec &s) { s.specModel = " "; }), std::nullopt},
      {"backend differing in case", with("Local", same),
       "the screener m uses the backend Local, which is not defined"},
      {"backend with a trailing space", with("local ", same),
       "the screener m uses the backend local , which is not defined"},
      {"remote server without leave", with("cloud", same),
       "the screener m uses the backend cloud" + leaves},
      {"remote server with leave", with("cloud", [](ModelSpec &s) { s.specRemote = true; }),
       std::nullopt},
      {"an agent always leaves the machine", with("agent", same),
       "the screener m uses the backend agent" + leaves},
      {"an agent that reads files with no rights, even with leave",
       with("reader", [](ModelSpec &s) { s.specRemote = true; }),
       "the screener m uses the backend reader, which can use Read; Run; a screener reads what a "
       "page sent, so its backend may use nothing"},
      {"an agent with leave", with("agent", [](ModelSpec &s) { s.specRemote = true; }),
       std::nullopt},
  };
  for (const auto &c : cases)
    EXPECT_EQ(checkScreeners(backends, {{"m", c.spec}}), c.sentence) << c.what;
}

TEST(PolicyCheck, ReferencesThenResolution) {
  // One screener of each kind, because their categories are stored differently. The backend local
  // need not exist here, as checkPolicies is given no backends.
  const ScreenerMap screeners = {{"guard", modelScreener("local")},
                                 {"words", patterns({{"harm", {"x"}}, {"spam", {"y"}}})}};
  // The score and the action play no part in these cases; only the two names do.
  auto ruleOn = [](std::string screener, std::string category) {
    return policyRule(rule(std::move(screener), std::move(category), 0.5, Action::Block));
  };
  struct Case {
    const char *what;
    PolicyMap policies;
    std::optional<std::string> sentence;
  };
  // Policies are taken in map order, so B comes before a. Each one has its rules checked, then its
  // overrides, and then its chain of parents is resolved before the next policy is looked at. In
  // the case of a parent's problem, a extends b and has no references of its own, so resolving it
  // meets b's unknown parent. That is reported before b's own rule on gone is reached. A loop is
  // reported with its full path, as in a, b, a.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"empty policy", {{"", Policy{}}}, std::nullopt},
      {"rules and overrides that resolve",
       {{"base", Policy{{}, {ruleOn("words", "harm")}, {}}},
        {"child", Policy{{"base"}, {ruleOn("guard", "harm")}, {override("words", "harm")}}}},
       std::nullopt},
      {"undefined screener",
       {{"careful", Policy{{}, {ruleOn("guard ", "harm")}, {}}}},
       "the policy careful names the screener guard , which is not defined"},
      {"screener differing in case",
       {{"careful", Policy{{}, {ruleOn("Guard", "harm")}, {}}}},
       "the policy careful names the screener Guard, which is not defined"},
      {"category a patterns screener does not score",
       {{"careful", Policy{{}, {ruleOn("words", "hate")}, {}}}},
       "the policy careful names hate for the screener words, which does not score it"},
      {"category a model screener does not score, by case",
       {{"careful", Policy{{}, {ruleOn("guard", "Harm")}, {}}}},
       "the policy careful names Harm for the screener guard, which does not score it"},
      {"second rule before first override",
       {{"p",
         Policy{{}, {ruleOn("words", "harm"), ruleOn("words", "x")}, {override("gone", "harm")}}}},
       "the policy p names x for the screener words, which does not score it"},
      {"override checked before resolution",
       {{"p", Policy{{"missing"}, {}, {override("gone", "harm")}}}},
       "the policy p names the screener gone, which is not defined"},
      {"first policy in code-point order",
       {{"a", Policy{{}, {ruleOn("gone", "harm")}, {}}},
        {"B", Policy{{}, {ruleOn("words", "nope")}, {}}}},
       "the policy B names nope for the screener words, which does not score it"},
      {"resolution sentence unchanged",
       {{"p", Policy{{"missing"}, {}, {}}}},
       "there is no policy called missing"},
      {"a parent's resolution problem at the child's turn",
       {{"a", Policy{{"b"}, {}, {}}}, {"b", Policy{{"missing"}, {ruleOn("gone", "harm")}, {}}}},
       "there is no policy called missing"},
      {"a loop of extends",
       {{"a", Policy{{"b"}, {}, {}}}, {"b", Policy{{"a"}, {}, {}}}},
       "the policy a extends itself, through a, b, a"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(checkPolicies(screeners, c.policies), c.sentence) << c.what;
}

// Blank means empty or made only of tabs, line breaks, vertical tabs, form feeds and space
// characters such as U+00A0 and U+3000. This is narrower than Unicode's White_Space property,
// which also covers U+2028 and U+0085, so swapping in a library test could change the answers. The
// zero-width U+200B and U+FEFF do not count either, and spaces around other text are allowed.
TEST(ScopeCheck, BlankNames) {
  struct Case {
    std::string name;
    bool blank;
  };
  const Case cases[] = {
      {"", true},         {" \t", true},     {"\u00A0", true},  {"\u3000", true},
      {"\n\r\v\f", true}, {"\u200B", false}, {"\u2028", false}, {"\u0085", false},
      {"\uFEFF", false},  {" web ", false},
  };
  // The second scope has a good name, so the check has to look at more than one entry: the empty
  // name sorts before ok and U+3000 after it.
  for (const auto &c : cases)
    EXPECT_EQ(hasBlankScopeName({{ScopeName{"ok"}, Scope{}}, {ScopeName{c.name}, Scope{}}}),
              c.blank)
        << c.name;
  EXPECT_FALSE(hasBlankScopeName({}));
}

TEST(ScopeCheck, PoliciesNamedAndNeeded) {
  const PolicyMap policies = {{"open", Policy{}}};
  // Breaks the rule that rights need a policy. A policy without rules, such as open, would be
  // enough to satisfy it.
  const Scope rightsOnly{{readAnywhere}, std::nullopt};
  struct Case {
    const char *what;
    ScopeMap scopes;
    std::optional<std::string> sentence;
  };
  // Two passes run over the scopes, each in map order: the first looks for policies that are not
  // defined, the second for rights without a policy. So with a giving rights and naming none, and
  // b naming careful, b is reported although a sorts first. Policy names match by exact text, and
  // scope names appear in the sentence with their spaces kept.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"no rights, no policy; rights with a rule-less policy",
       {{ScopeName{"a"}, Scope{}}, {ScopeName{"b"}, Scope{{readAnywhere}, "open"}}},
       std::nullopt},
      {"undefined policy reported before a missing one of an earlier scope",
       {{ScopeName{"a"}, rightsOnly}, {ScopeName{"b"}, Scope{{}, "careful"}}},
       "the scope b has the policy careful, which is not defined"},
      {"first undefined policy by scope name",
       {{ScopeName{"x"}, Scope{{}, "aaa"}}, {ScopeName{"m"}, Scope{{}, "zzz"}}},
       "the scope m has the policy zzz, which is not defined"},
      {"policy name by exact text",
       {{ScopeName{"s"}, Scope{{}, "Open"}}},
       "the scope s has the policy Open, which is not defined"},
      {"policy name with a trailing space",
       {{ScopeName{"s"}, Scope{{}, "open "}}},
       "the scope s has the policy open , which is not defined"},
      {"upper case first",
       {{ScopeName{"a"}, rightsOnly}, {ScopeName{"B"}, rightsOnly}},
       "the scope B gives rights and names no policy; name one, even one with no rules, to say "
       "what screens it"},
      {"spaces kept in the sentence",
       {{ScopeName{" web "}, rightsOnly}},
       "the scope  web  gives rights and names no policy; name one, even one with no rules, to "
       "say what screens it"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(checkScopes(policies, c.scopes), c.sentence) << c.what;

  // The policies' own problems come first.
  const PolicyMap bad = {{"open", Policy{{"gone"}, {}, {}}}};
  // No screeners are needed, because the policy has no rules or overrides to look up.
  EXPECT_EQ(checkPoliciesAndScopes({}, bad, {{ScopeName{"s"}, Scope{{}, "missing"}}}),
            "there is no policy called gone");
}

// ---- Loading -----------------------------------------------------------------------------

TEST(DecodeConfig, FirstFailureInOrder) {
  const std::string endOfInput = "Unexpected end-of-input, expecting JSON value";
  const std::string array =
      "Error in $: parsing configuration failed, expected Object, but encountered Array";
  struct Case {
    std::string bytes;
    // Empty means that only the start of the error is compared, in the branch below.
    std::string sentence;
  };
  // Four stages run in turn: read one JSON value, convert it, look for text after it, then check
  // the configuration. So an array followed by text fails at conversion, port 0 followed by x is
  // trailing garbage, and port 0 alone reaches the port check. A byte order mark is not skipped,
  // and the error shows its bytes EF BB BF in decimal as 239, 187 and 191. In a path, a key with a
  // space is written in brackets and quotes.
  const Case cases[] = {
      {"", endOfInput},
      {" \n\r\t\n", endOfInput},
      {"\xEF\xBB\xBF{\"version\":1}",
       R"(Unexpected "\239\187\191{\"version\":1}", expecting JSON value)"},
      {"{\"version\":1,\"port\":0", "Unexpected end-of-input, expecting , or }"},
      {"[]", array},
      {"[] trailing", array},
      {"{}", "Error in $: key \"version\" not found"},
      {R"({"version":1,"retention":{"conversations":{"after":"30","then":"strip"}}})",
       "Error in $.retention.conversations.after: parsing Int failed, expected Number, but "
       "encountered String"},
      {R"({"version":1,"retention":{"a b":{"after":30,"then":"strip"}}})",
       "Error in $.retention['a b']: a b is not a class of event"},
      {R"({"version":1,"port":"x","scopes":{"":{}}} trailing)", ""}, // conversion, see below
      {"{\"version\":1} {}", "Trailing garbage"},
      {"{\"version\":1}}", "Trailing garbage"},
      {"{\"version\":1}\n// comment\n", "Trailing garbage"},
      {"{\"version\":1,\"port\":0} x", "Trailing garbage"},
      {"{\"version\":1,\"port\":0}", "the port 0 is not a port"},
      {R"({"version":1,"scopes":{"  ":{}}})", "a scope needs a name"},
  };
  for (const auto &c : cases) {
    auto decoded = decodeConfig(c.bytes);
    // Stops the test here, because the error below may be read only when decoding failed.
    ASSERT_FALSE(decoded.has_value()) << c.bytes;
    // For the wrong type of port only the path is pinned. That is enough to show that conversion
    // fails before the blank scope name or the trailing text is noticed.
    if (c.sentence.empty())
      EXPECT_TRUE(decoded.error().starts_with("Error in $.port: ")) << decoded.error();
    else
      EXPECT_EQ(decoded.error(), c.sentence) << c.bytes;
  }
}

TEST(DecodeConfig, SoundDocuments) {
  // The second port, 0, would be refused by the check if it replaced the first, so success alone
  // already shows that 8080 was kept.
  const std::string document = R"({"version": 1, "port": 8080, "port": 0,
    "backends": [{"label": "local", "protocol": "ollama", "url": "http://127.0.0.1:11434"}],
    "scopes": {"plain": {}},
    "sites": [{"origin": "http://localhost:3000", "grants": [{"backend": "local", "scope": "plain"}]}],
    "limits": {"askSeconds": 30}})";
  auto decoded = decodeConfig(document);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  // The first of two members with one name counts, and nothing is defaulted.
  EXPECT_EQ(decoded->cfgPort, 8080);
  EXPECT_EQ(decoded->cfgLimits.setAsk, Duration::fromSeconds(30));
  // An absent limit stays empty rather than taking its default. The change list depends on that to
  // tell an absent limit from one written with the default value.
  EXPECT_EQ(decoded->cfgLimits.setPending, std::nullopt);
  EXPECT_EQ(decoded->cfgUnlisted, std::nullopt);
  // Must stop the test on a wrong size, since the next line indexes the first site.
  ASSERT_EQ(decoded->cfgSites.size(), 1u);
  EXPECT_EQ(decoded->cfgSites[0].siteGrants, (std::vector{grant("local", "plain")}));

  EXPECT_EQ(decodeConfig(document), decoded);
  // JSON whitespace before and after the document is ignored, unlike the comment and the stray
  // text among the failing cases.
  EXPECT_EQ(decodeConfig(" \t" + document + "\n \t\r\n"), decoded);
  // The version is required but leaves no trace in the result, and an empty list equals an absent
  // one.
  EXPECT_EQ(decodeConfig(R"({"version":1,"backends":[]})"), Config{});
}

// ---- The change list --------------------------------------------------------------------

TEST(ConfigChanges, SettingsLines) {
  using Port = std::optional<std::int64_t>;
  EXPECT_EQ(portChange(Port{}, Port{}), std::nullopt);
  EXPECT_EQ(portChange(8080, 8080), std::nullopt);
  EXPECT_EQ(portChange(Port{}, 8080), "~ port 8080 (was default)");
  EXPECT_EQ(portChange(8080, Port{}), "~ port default (was 8080)");
  // The change list does not check values; a port that checkConfig would refuse is printed as it
  // is.
  EXPECT_EQ(portChange(8080, -1), "~ port -1 (was 8080)");

  using Choice = std::optional<Unlisted>;
  const Choice unset, ask = Unlisted::AskUnlisted, refuse = Unlisted::RefuseUnlisted;
  EXPECT_EQ(unlistedChange(unset, unset), std::nullopt);
  EXPECT_EQ(unlistedChange(ask, ask), std::nullopt);
  EXPECT_EQ(unlistedChange(unset, refuse), "~ unlistedSites refuse (was ask)");
  // The stored optionals are compared, but an unset choice is printed as its default, ask. Writing
  // the default down is therefore a change, and both halves of its line read the same.
  EXPECT_EQ(unlistedChange(unset, ask), "~ unlistedSites ask (was ask)");
  EXPECT_EQ(unlistedChange(ask, unset), "~ unlistedSites ask (was ask)");
  EXPECT_EQ(unlistedChange(refuse, ask), "~ unlistedSites ask (was refuse)");

  // The line gives only the new value, as the old one can only be its opposite.
  EXPECT_EQ(lockedChange(false, true), "~ locked true");
  EXPECT_EQ(lockedChange(true, false), "~ locked false");
  EXPECT_EQ(lockedChange(true, true), std::nullopt);

  Retention month;
  month.retentionRules[EventClass::Usage] = After{30, Coarsening::Drop};
  Retention longer = month;
  // One day more is enough for a line, which names the section without saying what changed in it.
  longer.retentionRules[EventClass::Usage].afterDays = 31;
  EXPECT_EQ(retentionChange(month, month), std::nullopt);
  EXPECT_EQ(retentionChange(month, longer), "~ retention");
  EXPECT_EQ(retentionChange(Retention{}, month), "~ retention");

  // A limit written with its default value where it was absent is a change.
  PartialLimits written;
  written.setWaiting = defaultLimits.maxPending;
  EXPECT_EQ(limitsChange(PartialLimits{}, PartialLimits{}), std::nullopt);
  EXPECT_EQ(limitsChange(PartialLimits{}, written), "~ limits");
}

TEST(ConfigChanges, DisableLines) {
  using List = std::vector<std::string>;
  // The lists are compared as sets, so a new order or a repeat makes no line.
  EXPECT_EQ(disableChanges({"a", "b"}, {"b", "a"}), List{});
  EXPECT_EQ(disableChanges({"a"}, {"a", "a"}), List{});
  // Additions come first, in the new list's order and with repeats kept, which is why n appears
  // twice. Removals follow in the old list's order, z before x, with no sorting.
  EXPECT_EQ(disableChanges({"z", "x", "keep"}, {"keep", "n", "m", "n"}),
            (List{"+ disable n", "+ disable m", "+ disable n", "- disable z", "- disable x"}));
}

TEST(ConfigChanges, SiteLines) {
  const Grant claude = grant("claude", "everything");
  const Grant ollama = grant("ollama", "strict", "open");
  EXPECT_EQ(grantSummary(claude), "claude (everything)");
  EXPECT_EQ(grantSummary(ollama), "ollama (strict, policy open)");
  EXPECT_EQ(siteSummary({claude, ollama}, false),
            "claude (everything), ollama (strict, policy open)");
  // The blocked flag takes the place of the grants in the text, even if there are some.
  EXPECT_EQ(siteSummary({claude, ollama}, true), "blocked");
  EXPECT_EQ(siteSummary({}, false), "no grants");
  // The note is left out of the line, although a changed note still counts as a change further
  // down.
  EXPECT_EQ(siteLine(site("https://a.example", {claude}, false, "a note")),
            "https://a.example: claude (everything)");

  // Differs from claude only in a field that grantSummary does not print, so the expected change
  // line shows the same text on both sides.
  Grant accepted = claude;
  accepted.grantAccepted = llm::ProfileRef{"claude-restricted", 1, {}};
  const std::vector<Site> old = {
      site("https://z.example", {claude}),
      site("https://same.example", {claude, ollama}),
      site("https://gone.example"),
      site("https://note.example", {claude}),
      site("https://accepted.example", {claude}),
      site("https://reordered.example", {claude, ollama}),
      site("https://blocks.example", {grant("codex", "everything")}),
      site("https://twice.example", {claude}),
  };
  // Lists the sites in nearly the reverse order of the old list, to show that position does not
  // matter between sites. The origin twice.example appears first with ollama and last with claude;
  // the last entry equals the old one, so no line is expected for it.
  const std::vector<Site> now = {
      site("https://twice.example", {ollama}),
      site("https://blocks.example", {grant("codex", "everything")}, true),
      site("https://reordered.example", {ollama, claude}),
      site("https://accepted.example", {accepted}),
      site("https://note.example", {claude}, false, "new note"),
      site("https://same.example", {claude, ollama}),
      site("https://new.example", {}, true),
      site("https://b.example"),
      site("https://z.example", {claude}),
      site("https://twice.example", {claude}), // the later one counts
  };
  // Added, removed and changed sites form three groups in that order, each sorted by origin, so
  // b.example comes before new.example. Unlike the order of the sites, the order of grants within
  // a site counts, as reordered.example shows.
  EXPECT_EQ(siteChanges(old, now),
            (std::vector<std::string>{
                "+ https://b.example: no grants",
                "+ https://new.example: blocked",
                "- https://gone.example: no grants",
                "~ https://accepted.example: claude (everything) (was claude (everything))",
                "~ https://blocks.example: blocked (was codex (everything))",
                "~ https://note.example: claude (everything) (was claude (everything))",
                "~ https://reordered.example: ollama (strict, policy open), claude (everything) "
                "(was claude (everything), ollama (strict, policy open))",
            }));
  // The repeated origin must not make a list differ from itself.
  EXPECT_EQ(siteChanges(now, now), std::vector<std::string>{});
  // A changed origin is a removal and an addition, not a change. The addition comes first although
  // a.example sorts before b.example.
  EXPECT_EQ(siteChanges({site("https://a.example")}, {site("https://b.example")}),
            (std::vector<std::string>{"+ https://b.example: no grants",
                                      "- https://a.example: no grants"}));
}

TEST(ConfigChanges, KeyedSections) {
  Config old = sound();
  old.cfgBackends = {serverBackend("local"), cliBackend("claude"), cliBackend("Agent")};
  Config now = old;
  // Listed in another order: no line.
  now.cfgBackends = {cliBackend("Agent"), cliBackend("claude"), serverBackend("local")};
  EXPECT_EQ(configChanges(old, now), std::vector<std::string>{});

  // Covers each kind of difference at once: agent and Agent are different labels, claude keeps its
  // label but runs another program, and local has a new URL. The new label zed is listed twice,
  // with different URLs, and must give one line.
  now.cfgBackends = {cliBackend("agent"), cliBackend("claude", LlmCli::CodexCli),
                     serverBackend("local", "http://127.0.0.1:8080"), serverBackend("zed"),
                     serverBackend("zed", "http://localhost:1")};
  // Additions, removals and changes come in that order, each group sorted by label whatever the
  // order of the lists.
  EXPECT_EQ(configChanges(old, now),
            (std::vector<std::string>{"+ backend agent", "+ backend zed", "- backend Agent",
                                      "~ backend claude", "~ backend local"}));
  EXPECT_EQ(configChanges(old, old), std::vector<std::string>{});
}

TEST(ConfigChanges, PoliciesScopesAndWeakerScreening) {
  // Scope s reads policy child, which extends base; base holds the rule that weakens.
  auto with = [](std::vector<PolicyRule> baseRules, std::optional<std::string> scopePolicy) {
    Config config;
    // The rules sit only in the parent. The policy child is the same in both configurations and
    // never gets a line, yet the scope's screening can weaken through it, which shows that the
    // comparison uses resolved policies.
    config.cfgPolicies = {{"base", Policy{{}, std::move(baseRules), {}}},
                          {"child", Policy{{"base"}, {}, {}}}};
    config.cfgScopes = {{ScopeName{"s"}, Scope{{readAnywhere}, std::move(scopePolicy)}}};
    return config;
  };
  const auto block = policyRule(rule("g", "harm", 0.5, Action::Block));
  const auto other = policyRule(rule("g", "spam", 0.5, Action::Warn));
  const Config old = with({block, other}, "child");
  // The first line reports the edited policy and the second its effect on the scope that reaches
  // it through child.
  const std::vector<std::string> weaker = {"~ policy base", "~ s screens less than it did"};
  struct Case {
    const char *what;
    Config now;
    std::vector<std::string> lines;
  };
  // An old rule counts as kept when a rule for the same screener and category acts at the same
  // score or lower and at least as strongly. Against Block at 0.5, Block at 0.3 keeps it, while
  // Block at 0.6 lets through scores such as 0.55 and Warn at 0.5 acts less strongly. In the
  // covered case, Allow at 0.9 adds nothing but Block at 0.4 makes up for it. A scope whose new
  // policy is absent or cannot be resolved counts as not screened.
  const Case cases[] = {
      {"rules reordered", with({other, block}, "child"), {"~ policy base"}},
      {"threshold lowered",
       with({policyRule(rule("g", "harm", 0.3, Action::Block)), other}, "child"),
       {"~ policy base"}},
      {"weakened but still covered by another rule",
       with({policyRule(rule("g", "harm", 0.9, Action::Allow)), other,
             policyRule(rule("g", "harm", 0.4, Action::Block))},
            "child"),
       {"~ policy base"}},
      {"threshold raised",
       with({policyRule(rule("g", "harm", 0.6, Action::Block)), other}, "child"), weaker},
      {"action lowered", with({policyRule(rule("g", "harm", 0.5, Action::Warn)), other}, "child"),
       weaker},
      {"rule removed", with({other}, "child"), weaker},
      {"scope moved to no policy",
       with({block, other}, std::nullopt),
       {"~ scope s", "~ s screens less than it did"}},
      {"scope's new policy unresolvable",
       with({block, other}, "missing"),
       {"~ scope s", "~ s screens less than it did"}},
      {"rule added",
       with({block, other, policyRule(rule("h", "x", 0.1, Action::Ask))}, "child"),
       {"~ policy base"}},
      {"final flag changed",
       with({policyRule(block.ruleOf, true), other}, "child"),
       {"~ policy base"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(configChanges(old, c.now), c.lines) << c.what;

  // An unresolvable old policy never screens more; allow-only rules never screen at all.
  EXPECT_EQ(configChanges(with({block}, "missing"), with({}, "child")),
            (std::vector<std::string>{"~ policy base", "~ scope s"}));
  // Taking away an Allow rule changes the policy but not the screening, so only the policy line is
  // expected.
  EXPECT_EQ(configChanges(with({policyRule(rule("g", "harm", 0.5, Action::Allow))}, "child"),
                          with({}, "child")),
            (std::vector<std::string>{"~ policy base"}));

  // Renamed scopes and policies are added and removed, never changed or weakened.
  Config renamed = old;
  // S and s are different names, so there is no scope present in both configurations to compare,
  // and no line about weaker screening.
  renamed.cfgScopes = {{ScopeName{"S"}, old.cfgScopes.at(ScopeName{"s"})}};
  // This leaves child extending a policy that no longer exists. The change list still works,
  // because it compares configurations without requiring either to pass the checks.
  renamed.cfgPolicies.erase("base");
  renamed.cfgPolicies["Base"] = old.cfgPolicies.at("base");
  EXPECT_EQ(configChanges(old, renamed),
            (std::vector<std::string>{"+ policy Base", "- policy base", "+ scope S", "- scope s"}));

  // Rights reordered, or a policy named where none was.
  Config rights = old;
  const llm::Power web{CliTool::UseWeb, llm::Anywhere{}};
  rights.cfgScopes = {{ScopeName{"s"}, Scope{{readAnywhere, web}, "child"}}};
  Config reordered = rights;
  // The same two rights in another order count as a change to the scope, but not as weaker
  // screening, since the policy stays the same.
  reordered.cfgScopes = {{ScopeName{"s"}, Scope{{web, readAnywhere}, "child"}}};
  EXPECT_EQ(configChanges(rights, reordered), (std::vector<std::string>{"~ scope s"}));
}

TEST(ConfigChanges, SectionOrder) {
  Config old = sound();
  // Not the name of a probe in this test, which does not matter: configChanges compares the list
  // without checking it.
  old.cfgDiscovery.configDisable = {"gone"};
  old.cfgScopes[ScopeName{"left"}] = Scope{};
  Config now = sound();
  now.cfgPort = 9000;
  now.cfgUnlisted = Unlisted::RefuseUnlisted;
  now.cfgLocked = true;
  now.cfgRetention.retentionRules[EventClass::Usage] = After{30, Coarsening::Drop};
  now.cfgLimits.setWaiting = 5;
  now.cfgBackends.push_back(cliBackend("claude"));
  llm::ProgramProbe program;
  program.programName = "agent";
  now.cfgDiscovery.configProbes["mine"] = llm::ProbeProgram{program};
  now.cfgDiscovery.configChecks["ok"] = llm::Check{};
  now.cfgDiscovery.configDisable = {"added"};
  now.cfgScreeners["more"] = patterns({{"x", {"y"}}});
  // Accounts for two lines, the changed policy careful and the weaker screening of the scope plain
  // that uses it.
  now.cfgPolicies["careful"].policyRules.clear();
  now.cfgScopes[ScopeName{"right"}] = Scope{};
  now.cfgSites.push_back(site("https://b.example"));
  // Sections follow a fixed order: single settings, backends, probes, checks, disabled names,
  // screeners, policies, scopes, warnings about weaker screening, and sites. Within a section,
  // additions come before removals, as with right before left although left sorts first. The
  // warnings come after all scope lines rather than beside the scope they concern.
  EXPECT_EQ(configChanges(old, now), (std::vector<std::string>{
                                         "~ port 9000 (was default)",
                                         "~ unlistedSites refuse (was ask)",
                                         "~ locked true",
                                         "~ retention",
                                         "~ limits",
                                         "+ backend claude",
                                         "+ probe mine",
                                         "+ check ok",
                                         "+ disable added",
                                         "- disable gone",
                                         "+ screener more",
                                         "~ policy careful",
                                         "+ scope right",
                                         "- scope left",
                                         "~ plain screens less than it did",
                                         "+ https://b.example: no grants",
                                     }));
}

} // namespace
} // namespace gateway
