/*
 * Checks the readers that turn JSON into configuration records, from single sites, grants, scopes,
 * backends, policies and screeners up to the whole configuration document. A reader gets a
 * `JsonCursor`, which carries the place in the document along with the value, and a refusal is
 * compared as its full text, place included. Many inputs hold more than one fault, so the tables
 * also fix the order in which a reader looks at things. Other tests write records out and read
 * them back, check that backends the gateway itself produces stay readable, and settle when two
 * configurations count as equal.
 */
#include "Gateway/Config/Read.hpp"

#include "Gateway/Config/Builtin.hpp"
#include "Gateway/Config/Write.hpp"

#include <gtest/gtest.h>

namespace gateway {
namespace {

using llm::Json;
using llm::JsonCursor;

// A text that does not parse is recorded as a failure, and a default `Json` is returned so the
// remaining cases of a table still run. `json` further down throws instead, for tests that cannot
// go on without the value.
Json parsed(std::string_view text) {
  auto v = llm::parseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

// The failure's whole text, or "read" when the value reads.
template <class F> std::string outcome(F reader, std::string_view text) {
  // Kept in a named variable so the value outlives the cursor made from it.
  const Json value = parsed(text);
  auto result = reader(JsonCursor(value));
  return result ? std::string("read") : result.error().text();
}

// One input and the exact text its refusal must have, from the place to the last word.
struct Refusal {
  std::string json;
  std::string text;
};

// The reader is a template parameter because the readers return different result types. Failures
// do not stop the loop, and each prints the JSON that caused it.
template <class F> void expectRefusals(F reader, const std::vector<Refusal> &cases) {
  for (const auto &c : cases)
    EXPECT_EQ(outcome(reader, c.json), c.text) << c.json;
}

TEST(ShapeRead, SiteRefusals) {
  // Unknown keys are reported before missing or badly typed ones: `{"label":1}` lacks `origin`
  // too, yet the complaint is about `label`. They are listed sorted, capitals first, and not as
  // written: "Origin", "backend", "label". Among known keys `grants` is read before `note`, and a
  // list stops at its first bad element. In the last case the odd key is shown escaped, with é as
  // its decimal code point: U+00E9 is 233.
  expectRefusals(
      parseSite,
      {
          {"[]", "Error in $: parsing site failed, expected Object, but encountered Array"},
          {"null", "Error in $: parsing site failed, expected Object, but encountered Null"},
          {"{}", "Error in $: key \"origin\" not found"},
          {R"({"label":1})",
           "Error in $: a site has no \"label\"; it has origin grants blocked note"},
          {R"({"origin":"nope","label":1,"backend":2,"Origin":3})",
           "Error in $: a site has no \"Origin\" \"backend\" \"label\"; it has origin grants "
           "blocked "
           "note"},
          {R"({"origin":null})",
           "Error in $.origin: parsing origin failed, expected String, but encountered Null"},
          {R"({"origin":"https://a.example","blocked":"yes"})",
           "Error in $.blocked: expected Bool, but encountered String"},
          {R"({"origin":"https://a.example","blocked":0})",
           "Error in $.blocked: expected Bool, but encountered Number"},
          {R"({"origin":"https://a.example","note":7})",
           "Error in $.note: parsing Text failed, expected String, but encountered Number"},
          {R"({"origin":"https://a.example","grants":{},"note":7})",
           "Error in $.grants: parsing [] failed, expected Array, but encountered Object"},
          {R"({"origin":"https://a.example","grants":["x"]})",
           "Error in $.grants[0]: parsing grant failed, expected Object, but encountered String"},
          {R"({"origin":"https://a.example","grants":[{"backend":"a","scope":"b"},)"
           R"({"backend":"a"},{"x":1}]})",
           "Error in $.grants[1]: key \"scope\" not found"},
          {R"({"origin":"https://a.example","x\"\\\n\u00e9":1})",
           "Error in $: a site has no \"x\\\"\\\\\\n\\233\"; it has origin grants blocked note"},
      });
  // A null counts as absent for the three optional keys. The required `origin` gets no such
  // treatment: its null is refused in the table above.
  EXPECT_EQ(outcome(parseSite, R"({"origin":"https://a.example","grants":null,)"
                               R"("blocked":null,"note":null})"),
            "read");
  // The second element fails for its missing key, and the third, with an unknown key, is not
  // reached.
  EXPECT_EQ(outcome(parseSiteList, R"([{"origin":"https://a.example"},{},{"x":1}])"),
            "Error in $[1]: key \"origin\" not found");
  EXPECT_EQ(outcome(parseSiteList, "{}"),
            "Error in $: parsing [] failed, expected Array, but encountered Object");
}

TEST(ShapeRead, GrantRefusals) {
  // With `site` present and `scope` missing, the unknown key is told first. When both are missing,
  // `backend` is asked for before `scope`, and a bad `accepts` is told before a bad `policy`.
  // Faults inside `accepts` keep that key in their place, as in `$.accepts`.
  expectRefusals(
      parseGrant,
      {
          {"\"g\"", "Error in $: parsing grant failed, expected Object, but encountered String"},
          {"{}", "Error in $: key \"backend\" not found"},
          {R"({"backend":"a"})", "Error in $: key \"scope\" not found"},
          {R"({"backend":null,"scope":"s"})",
           "Error in $.backend: parsing Text failed, expected String, but encountered Null"},
          {R"({"backend":"a","site":1})",
           "Error in $: a grant has no \"site\"; it has backend scope accepts policy"},
          {R"({"Backend":"a","scope":"s"})",
           "Error in $: a grant has no \"Backend\"; it has backend scope accepts policy"},
          {R"({"backend":"a","scope":"s","policy":false})",
           "Error in $.policy: parsing Text failed, expected String, but encountered Boolean"},
          {R"({"backend":"a","scope":"s","accepts":"x","policy":1})",
           "Error in $.accepts: parsing a profile failed, expected Object, but encountered String"},
          {R"({"backend":"a","scope":"s","accepts":{}})",
           "Error in $.accepts: key \"profile\" not found"},
      });
}

TEST(ShapeRead, ScopeRefusals) {
  // No key of a scope is required, so a misspelt `Rights` would otherwise read as a scope without
  // rights. Refusing unknown keys is what brings such a slip to light.
  expectRefusals(
      parseScope,
      {
          {"null", "Error in $: parsing scope failed, expected Object, but encountered Null"},
          {R"({"Rights":[]})", "Error in $: a scope has no \"Rights\"; it has rights policy"},
          {R"({"rights":"Read"})",
           "Error in $.rights: parsing [] failed, expected Array, but encountered String"},
          {R"({"rights":[{"tool":"Read"},"Read"]})",
           "Error in $.rights[1]: parsing a right failed, expected Object, but encountered String"},
          {R"({"rights":[],"policy":[]})",
           "Error in $.policy: parsing Text failed, expected String, but encountered Array"},
      });
  EXPECT_EQ(outcome(parseScope, R"({"rights":null,"policy":null})"), "read");
}

TEST(ShapeRead, BackendRefusals) {
  // The mere presence of `cli` selects which keys are allowed, while a null value sends the reader
  // on to the server form. Hence label plus a null `cli` passes the key check and then lacks
  // `protocol`, whereas adding `protocol` and `url` to it is refused as unknown keys of a CLI
  // backend. Tool and protocol words are matched exactly, so "Claude" is not "claude". A
  // credential that holds a key instead of a reference is refused.
  expectRefusals(
      parseBackendSpec,
      {
          {"[]", "Error in $: parsing backend failed, expected Object, but encountered Array"},
          {"{}", "Error in $: key \"label\" not found"},
          {R"({"label":"x"})", "Error in $: key \"protocol\" not found"},
          {R"({"label":"x","cli":"claude","model":"m"})",
           "Error in $: a CLI backend has no \"model\"; it has label cli"},
          {R"({"label":"x","cli":null})", "Error in $: key \"protocol\" not found"},
          {R"({"label":"x","cli":null,"protocol":"openai","url":"u"})",
           "Error in $: a CLI backend has no \"protocol\" \"url\"; it has label cli"},
          {R"({"label":"x","protocol":"openai","url":"u","context":8192})",
           "Error in $: a backend has no \"context\"; it has label protocol url credential model"},
          {R"({"cli":"claude","extra":1})",
           "Error in $: a CLI backend has no \"extra\"; it has label cli"},
          {R"({"label":"x","cli":"Claude"})",
           "Error in $.cli: a CLI there is code for is claude, agy or codex, not \"Claude\""},
          {R"({"label":"x","cli":1})",
           "Error in $.cli: parsing a CLI there is code for failed, expected String, but "
           "encountered Number"},
          {R"({"label":null,"cli":"claude"})",
           "Error in $.label: parsing Text failed, expected String, but encountered Null"},
          {R"({"label":"x","protocol":"claude","url":"u"})",
           "Error in $.protocol: the protocol is ollama or openai, not \"claude\""},
          {R"({"label":"x","protocol":"openai","url":"u","credential":{"key":"sk-1"}})",
           "Error in $.credential: a credential is a reference (env, command or file), never the "
           "key itself"},
      });
  // Read on its own, a backend list may not be null. The whole-document reader differs: there
  // `"backends": null` stands for the built-in list.
  EXPECT_EQ(outcome(parseBackends, "null"),
            "Error in $: parsing [] failed, expected Array, but encountered Null");
  // Reading stops at the second element, so the 5 after it brings no message.
  EXPECT_EQ(outcome(parseBackends, R"([{"label":"a","cli":"agy"},{"label":"a"},5])"),
            "Error in $[1]: key \"protocol\" not found");
}

TEST(ShapeRead, PolicyRefusals) {
  // A threshold that is out of range and one that is null get the same sentence about 0 to 1,
  // while a string gets a type failure. A bad value is placed at its key, `$.rules[0].threshold`;
  // a missing one at the rule that lacks it, `$.rules[0]`. An override refuses `threshold` because
  // it addresses a screener and category pair, not a single rule. `name` is refused since a
  // policy's name is its key in the surrounding map.
  expectRefusals(
      parsePolicy,
      {
          {R"({"name":1})", "Error in $: a policy has no \"name\"; it has extends rules overrides"},
          {R"({"extends":"base"})",
           "Error in $.extends: parsing [] failed, expected Array, but encountered String"},
          {R"({"extends":["a",1]})",
           "Error in $.extends[1]: parsing Text failed, expected String, but encountered Number"},
          {R"({"rules":[[]]})",
           "Error in $.rules[0]: parsing rule failed, expected Object, but encountered Array"},
          {R"({"rules":[{"screener":"s","category":"c","threshold":1.5,"action":"ask"}]})",
           "Error in $.rules[0].threshold: A score is a number from 0 to 1."},
          {R"({"rules":[{"screener":"s","category":"c","threshold":null,"action":"ask"}]})",
           "Error in $.rules[0].threshold: A score is a number from 0 to 1."},
          {R"({"rules":[{"screener":"s","category":"c","threshold":"0.5","action":"ask"}]})",
           "Error in $.rules[0].threshold: parsing Double failed, unexpected String"},
          {R"({"rules":[{"screener":"s","category":"c","threshold":0.5,"action":"deny"}]})",
           "Error in $.rules[0].action: an action is allow, warn, ask or block, not \"deny\""},
          {R"({"rules":[{"screener":"s","category":"c","threshold":0.5,"action":"ask",)"
           R"("final":"yes"}]})",
           "Error in $.rules[0].final: expected Bool, but encountered String"},
          {R"({"rules":[{"screener":"s","category":"c","action":"ask"}]})",
           "Error in $.rules[0]: key \"threshold\" not found"},
          {R"({"overrides":["x"]})",
           "Error in $.overrides[0]: parsing override failed, expected Object, but encountered "
           "String"},
          {R"({"overrides":[{"screener":"s","category":"c","threshold":1}]})",
           "Error in $.overrides[0]: an override has no \"threshold\"; it has screener category"},
      });
}

TEST(ShapeRead, ScreenerRefusals) {
  // Here `kind` is read before unknown keys are looked for, because it decides which keys are
  // known: `{"x":1}` is told about the missing `kind`, not about `x`. Categories are visited in
  // key order, so "a" fails before "b" although "b" is written first. A key such as my-c, which is
  // not a plain identifier, appears in the place as `['my-c']` instead of after a dot.
  expectRefusals(
      parseScreenerSpec,
      {
          {"[]", "Error in $: parsing screener failed, expected Object, but encountered Array"},
          {R"({"x":1})", "Error in $: key \"kind\" not found"},
          {R"({"kind":1})",
           "Error in $.kind: parsing Text failed, expected String, but encountered Number"},
          {R"({"kind":"Model"})",
           "Error in $: a screener of kind \"Model\" is not one this gateway "
           "has; it has patterns and model"},
          {R"({"kind":"patterns","categories":{},"remote":1,"limit":2})",
           "Error in $: a patterns screener has no \"limit\" \"remote\"; it has kind categories"},
          {R"({"kind":"model","patterns":{}})",
           "Error in $: a model screener has no \"patterns\"; it has kind backend model categories "
           "remote timeout limit onError"},
          {R"({"kind":"model"})", "Error in $: key \"backend\" not found"},
          {R"({"kind":"patterns"})", "Error in $: key \"categories\" not found"},
          {R"({"kind":"patterns","categories":[]})",
           "Error in $.categories: parsing Map ~Text failed, expected Object, but encountered "
           "Array"},
          {R"({"kind":"patterns","categories":{"b":[1],"a":"x"}})",
           "Error in $.categories.a: parsing [] failed, expected Array, but encountered String"},
          {R"({"kind":"patterns","categories":{"a":["x",2]}})",
           "Error in $.categories.a[1]: parsing Text failed, expected String, but encountered "
           "Number"},
          {R"({"kind":"model","backend":"b","model":"m","categories":{"my-c":1}})",
           "Error in $.categories['my-c']: parsing Text failed, expected String, but encountered "
           "Number"},
          {R"({"kind":"model","backend":"b","model":"m","categories":{},"remote":"yes"})",
           "Error in $.remote: expected Bool, but encountered String"},
          {R"({"kind":"model","backend":"b","model":"m","categories":{},"timeout":1.5})",
           "Error in $.timeout: parsing Int failed, value is either floating or will cause over or "
           "underflow 1.5"},
          {R"({"kind":"model","backend":"b","model":"m","categories":{},"limit":"30"})",
           "Error in $.limit: parsing Int failed, expected Number, but encountered String"},
          {R"({"kind":"model","backend":"b","model":"m","categories":{},"onError":"ask"})",
           "Error in $.onError: what a screener's failure does is refuse or pass, not \"ask\""},
          {R"({"kind":"model","backend":"b","model":"m","categories":{},"onError":1})",
           "Error in $.onError: parsing what a screener's failure does failed, expected String, "
           "but "
           "encountered Number"},
      });
  // A null `remote` reads as false and a null `onError` as refusing. Whole numbers may be written
  // with a fraction of zero, so 30.0 gives 30 where 1.5 was refused above. The negative limit
  // comes back as written.
  const Json model = parsed(R"({"kind":"model","backend":"ollama","model":"m",)"
                            R"("categories":{"a":"x"},"remote":null,"onError":null,)"
                            R"("timeout":30.0,"limit":-5})");
  auto spec = parseScreenerSpec(JsonCursor(model));
  ASSERT_TRUE(spec.has_value());
  // The members are given by position: backend, model, categories, remote, timeout, limit, failure
  // behaviour. Reordering the struct would change what these values mean.
  EXPECT_EQ(*spec, ScreenerSpec(ModelSpec{BackendLabel{"ollama"},
                                          "m",
                                          {{Category{"a"}, "x"}},
                                          false,
                                          30,
                                          -5,
                                          OnError::RefuseOnError}));
}

// The words are matched exactly, so "Ask" is not "ask". The list readers add the index to the
// place: the bad third word is reported at `$[2]`.
TEST(ShapeRead, ChoiceWords) {
  expectRefusals(parseUnlisted,
                 {{R"("Ask")", "Error in $: what is done with an unlisted site is ask or "
                               "refuse, not \"Ask\""},
                  {"null", "Error in $: parsing what is done with an unlisted site failed, "
                           "expected String, but encountered Null"}});
  expectRefusals(parseOnErrors,
                 {{R"(["pass","refuse","x"])",
                   "Error in $[2]: what a screener's failure does is refuse or pass, not \"x\""},
                  {R"("pass")", "Error in $: parsing [] failed, expected Array, but encountered "
                                "String"}});
  EXPECT_EQ(outcome(parseUnlisteds, R"(["refuse","ask"])"), "read");
}

TEST(ShapeRead, FaultsKeepTheirWholePlace) {
  // Read through the nesting the configuration reader uses: a site list under "sites".
  const Json doc =
      parsed(R"({"sites":[{"origin":"https://a.example","grants":[)"
             R"({"backend":"a","scope":"s"},{"backend":"a","scope":"s","policy":1}]}]})");
  const JsonCursor root(doc);
  // `at` steps down to the child and extends the place. A cursor made afresh from the child would
  // report `$[0]` and lose the "sites" part. `find` is dereferenced unchecked, which holds because
  // the key is in the text above.
  auto sites = parseSiteList(root.at("sites", *doc.find("sites")));
  ASSERT_FALSE(sites.has_value());
  EXPECT_EQ(sites.error().text(), "Error in $.sites[0].grants[1].policy: parsing Text failed, "
                                  "expected String, but encountered Number");
}

// Every record read back from what its writer wrote is the record written.
TEST(ShapeRead, WritersAndReadersAgree) {
  // Goes through written text and not just the JSON tree, so number formatting and string escaping
  // are covered too. The assertion leaves this lambda only, so one record that fails to read does
  // not keep the later ones from being tried.
  const auto roundTrip = [](const auto &value, auto toJson, auto reader) {
    const Json json = parsed(llm::writeJson(toJson(value)));
    auto back = reader(JsonCursor(json));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, value);
  };
  using llm::CliTool;
  const llm::Power readDocs{CliTool::ReadFiles,
                            llm::Within{{llm::Path{llm::Root::FromHome, {"docs"}}}}};
  // `grant` sets each of its parts, profile and policy included, while `plain` has no policy. A
  // site holding both shows that an absent policy stays absent beside one that is set.
  const Grant grant{BackendLabel{""}, ScopeName{"s"}, llm::ProfileRef{"files", 3, {readDocs}}, "p"};
  const Grant plain{BackendLabel{"b"}, ScopeName{""}, llm::ProfileRef{"server", 1, {}},
                    std::nullopt};
  roundTrip(grant, grantToJson, parseGrant);
  // The same grant stands in the list twice and must come back twice, in place. This site has a
  // note and is blocked; the next has no note and is not, so both states of each setting are
  // covered.
  roundTrip(Site{*parseOrigin("http://localhost:3000"), {grant, plain, grant}, true, ""},
            siteToJson, parseSite);
  roundTrip(Site{*parseOrigin("https://a.example"), {}, false, std::nullopt}, siteToJson,
            parseSite);
  roundTrip(Scope{}, scopeToJson, parseScope);
  roundTrip(Scope{{readDocs, llm::Power{CliTool::UseWeb, llm::Anywhere{}}}, ""}, scopeToJson,
            parseScope);
  roundTrip(Policy{}, policyToJson, parsePolicy);
  // A repeated pattern must survive in order, and a category with no patterns must not vanish.
  roundTrip(ScreenerSpec{PatternsSpec{{{Category{""}, {"b", "", "b"}}, {Category{"x"}, {}}}}},
            screenerSpecToJson, parseScreenerSpec);
  roundTrip(ScreenerSpec{ModelSpec{BackendLabel{"o"}, "", {}, true, -1, 0, OnError::PassOnError}},
            screenerSpecToJson, parseScreenerSpec);
  // 0.1 + 0.2 is 0.30000000000000004 as a double, not 0.3. A writer that rounded to fewer digits
  // would give back a different threshold and fail the comparison. The parents "b", "a", "b" check
  // that neither order nor repetition is lost.
  roundTrip(Policy{{"b", "a", "b"},
                   {PolicyRule{Rule{"s", Category{"c"}, Score{0.1 + 0.2}, Action::Block}, true},
                    PolicyRule{Rule{"", Category{""}, Score{0}, Action::Allow}, false}},
                   {Override{"s", Category{"c"}}}},
            policyToJson, parsePolicy);
  // One backend of each form, with two sharing the label "o": the list reader keeps both and their
  // order. No entry sets a context size, since the reader would refuse the written key.
  const std::vector<BackendSpec> backends = {
      BackendSpec{BackendLabel{"c"}, llm::CliBackend{llm::LlmCli::CodexCli}},
      BackendSpec{BackendLabel{"o"},
                  llm::ServerBackend{{llm::Protocol::OpenAIChat, "http://h:1/v1",
                                      llm::FromCommand{"pass show key"}, "m", std::nullopt}}},
      BackendSpec{BackendLabel{"o"},
                  llm::ServerBackend{{llm::Protocol::OllamaChat, "", {}, {}, {}}}},
  };
  roundTrip(backends, backendsToJson, parseBackends);
}

// The writer of a backend writes "context" but the reader refuses it: so nothing that reaches
// the history or the control API as a backend may carry a context size.
TEST(ShapeRead, NoBuiltInOrOfferedBackendHasAContextSize) {
  // `get_if` yields null for a CLI backend, which has no endpoint, so such a backend counts as
  // having no context size.
  const auto hasContext = [](const BackendSpec &spec) {
    const auto *server = std::get_if<llm::ServerBackend>(&spec.specKind);
    return server && server->endpoint.endpointContext.has_value();
  };
  for (const auto &spec : builtInBackends()) {
    EXPECT_FALSE(hasContext(spec)) << spec.specLabel.text;
    const Json json = backendSpecToJson(spec);
    // Reading back is the second half of the check: a backend may lack a context size and still be
    // unreadable for some other key or word.
    EXPECT_TRUE(parseBackendSpec(JsonCursor(json)).has_value()) << spec.specLabel.text;
  }
  // One probe over two ports, so `probeLooks` must give two looks, and each look has to lead to an
  // offer of its own.
  const llm::Probe probe = llm::ProbeServer{llm::ServerProbe{
      llm::Protocol::OpenAIChat, llm::OnPorts{"127.0.0.1", {8000, 8001}, "/v1"}, false, false,
      llm::FromEnv{"KEY"}, llm::Check{llm::ListsModels{}}, llm::Offer{"vllm", "m"}}};
  const auto looks = llm::probeLooks(probe);
  ASSERT_EQ(looks.size(), 2u);
  for (const auto &look : looks) {
    const auto offered = llm::offerOfLook(probe, look);
    ASSERT_TRUE(offered.has_value());
    // `std::get` throws if the offer is of another kind, which fails the test; a server probe is
    // expected to lead to a server offer.
    const auto spec = serverBackendSpec(std::get<llm::OfferServer>(*offered).connection);
    EXPECT_FALSE(hasContext(spec));
    const Json json = backendSpecToJson(spec);
    auto back = parseBackendSpec(JsonCursor(json));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, spec);
  }
}

// Throws on malformed text, which GoogleTest reports as a failure of the running test. An input
// with a typing mistake therefore cannot pass for a refusal by the configuration reader.
Json json(std::string_view text) {
  auto value = llm::parseJson(text);
  if (!value)
    throw std::runtime_error("bad test JSON: " + std::string(text));
  return *value;
}

// Dereferenced without a check, so the text passed in has to be a valid origin.
Origin origin(std::string_view text) { return *parseOrigin(text); }

// ---- The configuration document --------------------------------------------------------

std::string readConfigText(std::string_view text) {
  const Json value = json(text);
  auto config = parseConfig(JsonCursor(value));
  return config ? "read" : config.error().text();
}

// For tests that need the configuration itself. A refusal is thrown with its full text, so the
// report says what was wrong and where.
Config readConfig(std::string_view text) {
  const Json value = json(text);
  auto config = parseConfig(JsonCursor(value));
  if (!config)
    throw std::runtime_error(config.error().text());
  return *config;
}

// `version` is the one key a document needs. The expected value is a default `Config` with the
// built-in backends put in, since a default `Config` by itself does not equal what the reader
// gives.
TEST(ShapeConfigReader, OnlyVersionGivesTheEmptySectionsAndBuiltInBackends) {
  Config expected;
  expected.cfgBackends = builtInBackends();
  EXPECT_EQ(readConfig(R"({"version": 1})"), expected);
  // Null, and an empty object for `discovery`, give the same result as leaving the key out. The
  // version may be written 1.0 or 1e0, because it is the number's value that has to be whole.
  EXPECT_EQ(readConfig(R"({"version": 1.0, "backends": null, "locked": null, "port": null,
                           "sites": null, "discovery": {}, "limits": null})"),
            expected);
  // An empty list is a statement, unlike null or no key: it gives no backends, where the other two
  // bring in the built-in ones.
  EXPECT_TRUE(readConfig(R"({"version": 1e0, "backends": []})").cfgBackends.empty());
  EXPECT_TRUE(readConfig(R"({"version": 1, "scopes": {}})").cfgScopes.empty());
}

TEST(ShapeConfigReader, ReadsEverySection) {
  // The values are chosen to show what the reader leaves alone: port 70000 is read although it is
  // above 65535, and the repeated "codex" stays repeated. The origin is the exception, its scheme
  // and host being folded to lower case.
  const Config config = readConfig(R"({
    "version": 1, "port": 70000, "locked": true, "unlistedSites": "refuse",
    "backends": [{"label": "claude", "cli": "claude"}],
    "screeners": {"p": {"kind": "patterns", "categories": {}}},
    "policies": {"open": {}},
    "scopes": {"strict": {}, "a b": {"policy": "open"}},
    "sites": [{"origin": "HTTP://Example.test", "grants": [{"backend": "claude", "scope": "strict"}]}],
    "discovery": {"disable": ["codex", "codex"], "checks": {}, "probes": null},
    "retention": {"usage": {"after": 30, "then": "drop"}},
    "limits": {"maxPending": 4}
  })");
  EXPECT_EQ(config.cfgPort, 70000);
  EXPECT_TRUE(config.cfgLocked);
  EXPECT_EQ(config.cfgUnlisted, Unlisted::RefuseUnlisted);
  // Relies on the built-in list starting with the backend labelled "claude". Reordering that list
  // breaks this line without any change in the reader.
  EXPECT_EQ(config.cfgBackends, std::vector<BackendSpec>{builtInBackends().front()});
  EXPECT_EQ(config.cfgScreeners, (ScreenerMap{{"p", PatternsSpec{}}}));
  EXPECT_EQ(config.cfgPolicies, (PolicyMap{{"open", Policy{}}}));
  // Maps compare by content, so it does not matter that the document lists "strict" before "a b".
  EXPECT_EQ(config.cfgScopes,
            (ScopeMap{{ScopeName{"a b"}, Scope{{}, "open"}}, {ScopeName{"strict"}, Scope{}}}));
  ASSERT_EQ(config.cfgSites.size(), 1u);
  EXPECT_EQ(config.cfgSites[0].siteOrigin, origin("http://example.test"));
  EXPECT_EQ(config.cfgDiscovery.configDisable, (std::vector<std::string>{"codex", "codex"}));
  EXPECT_EQ(config.cfgRetention.retentionRules.size(), 1u);
  // The key `maxPending` ends up in the member `setWaiting`.
  EXPECT_EQ(config.cfgLimits.setWaiting, 4);
}

TEST(ShapeConfigReader, FirstFaultInStepOrder) {
  struct Case {
    std::string text;
    std::string failure;
  };
  // Steps that can be read off the pairs of faults: unknown keys come before the version's value,
  // so version 2 with extra keys complains about the keys; the version comes before the sections,
  // so version 2 with a bad port complains about the version. Then `screeners` comes before
  // `sites`, `discovery` before `unlistedSites` and `limits` before `locked`. Within a map the
  // keys go in sorted order: "b" is reported though the faulty "z" is written first. A version of
  // the wrong type is placed at `$.version`, an unsupported number at `$`.
  const std::vector<Case> cases = {
      {"[]", "Error in $: parsing configuration failed, expected Object, but encountered Array"},
      {"{}", R"(Error in $: key "version" not found)"},
      {R"({"version": 2, "b": 1, "A": 2})",
       R"(Error in $: the configuration has no "A" "b"; it has version port backends screeners )"
       "policies scopes sites discovery unlistedSites retention limits locked"},
      {R"({"version": 2, "port": "x"})", "Error in $: version 2 is not one this gateway reads"},
      {R"({"version": -1})", "Error in $: version -1 is not one this gateway reads"},
      {R"({"version": "1"})",
       "Error in $.version: parsing Int failed, expected Number, but encountered String"},
      {R"({"version": null})",
       "Error in $.version: parsing Int failed, expected Number, but encountered Null"},
      {R"({"version": 1, "port": 8080.5})",
       "Error in $.port: parsing Int failed, value is either floating or will cause over or "
       "underflow 8080.5"},
      {R"({"version": 1, "port": 1e20})",
       "Error in $.port: parsing Int failed, value is either floating or will cause over or "
       "underflow 1.0e20"},
      {R"({"version": 1, "backends": {}})",
       "Error in $.backends: parsing [] failed, expected Array, but encountered Object"},
      {R"({"version": 1, "screeners": [], "sites": {}})",
       "Error in $.screeners: parsing Map ~Text failed, expected Object, but encountered Array"},
      {R"({"version": 1, "screeners": {"z": [], "b": {"kind": "x"}}})",
       R"(Error in $.screeners.b: a screener of kind "x" is not one this gateway has; it has )"
       "patterns and model"},
      {R"({"version": 1, "policies": {"a": []}})",
       "Error in $.policies.a: parsing policy failed, expected Object, but encountered Array"},
      {R"({"version": 1, "scopes": []})",
       "Error in $.scopes: parsing Map ~Text failed, expected Object, but encountered Array"},
      {R"({"version": 1, "scopes": {"a b": 1}})",
       "Error in $.scopes['a b']: parsing scope failed, expected Object, but encountered Number"},
      {R"({"version": 1, "sites": {}})",
       "Error in $.sites: parsing [] failed, expected Array, but encountered Object"},
      {R"({"version": 1, "sites": [{"origin": "http://a.test"}, {"origin": 3}]})",
       "Error in $.sites[1].origin: parsing origin failed, expected String, but encountered "
       "Number"},
      {R"({"version": 1, "discovery": [], "unlistedSites": 1})",
       "Error in $.discovery: parsing discovery failed, expected Object, but encountered Array"},
      {R"({"version": 1, "discovery": {"checks": {"mine": {}}}})",
       "Error in $.discovery.checks.mine: a check names one thing, and this one is empty"},
      {R"({"version": 1, "unlistedSites": "Ask"})",
       R"(Error in $.unlistedSites: what is done with an unlisted site is ask or refuse, not "Ask")"},
      {R"({"version": 1, "retention": []})",
       "Error in $.retention: parsing Map failed, expected Object, but encountered Array"},
      {R"({"version": 1, "limits": [], "locked": 1})",
       "Error in $.limits: parsing limits failed, expected Object, but encountered Array"},
      {R"({"version": 1, "locked": "yes"})",
       "Error in $.locked: expected Bool, but encountered String"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(readConfigText(c.text), c.failure) << c.text;
}

TEST(ShapeConfigReader, PlacesBelowTheDocumentsOwnPlace) {
  const Json event = json(R"({"config": {"version": 1, "sites": [{"origin": 3}]}})");
  const JsonCursor root(event);
  // The configuration sits inside a larger event here, and its reader has to continue from the
  // cursor's place, not start again at `$`. Otherwise the text would say `$.sites[0].origin` and
  // point at a key the event does not have.
  const auto config = parseConfig(root.at("config", *event.find("config")));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(),
            "Error in $.config.sites[0].origin: parsing origin failed, expected String, but "
            "encountered Number");
}

// Equality is structural: no default stands in for a missing setting.
TEST(ShapeConfigEquality, SameValueHoweverWrittenNothingDefaulted) {
  const std::string_view base = R"({"version": 1,
    "policies": {"p": {"rules": [{"screener": "s", "category": "c", "threshold": 0.5, "action": "warn"}]}},
    "scopes": {"a": {}, "b": {"policy": "p"}}})";
  const Config config = readConfig(base);
  EXPECT_TRUE(equalConfig(config, config));
  // Only the writing differs: keys come in another order and 0.5 is written 0.50. Neither is part
  // of the value, so the two are equal.
  EXPECT_EQ(config, readConfig(R"({"scopes": {"b": {"policy": "p"}, "a": {}},
    "policies": {"p": {"rules": [{"action": "warn", "threshold": 0.50, "category": "c", "screener": "s"}]}},
    "version": 1})"));
  // Each text departs from `base` in one point: a port, the category's case, a scope name's case,
  // an explicit "ask", an explicit limit. The last two and the port show that a missing setting is
  // stored as missing; filling in a value while reading would make some of these indistinguishable
  // from `base`.
  const std::vector<std::string_view> different = {
      R"({"version": 1, "port": 8080, "policies": {"p": {"rules": [{"screener": "s", "category": "c", "threshold": 0.5, "action": "warn"}]}}, "scopes": {"a": {}, "b": {"policy": "p"}}})",
      R"({"version": 1, "policies": {"p": {"rules": [{"screener": "s", "category": "C", "threshold": 0.5, "action": "warn"}]}}, "scopes": {"a": {}, "b": {"policy": "p"}}})",
      R"({"version": 1, "policies": {"p": {"rules": [{"screener": "s", "category": "c", "threshold": 0.5, "action": "warn"}]}}, "scopes": {"a": {}, "B": {"policy": "p"}}})",
      R"({"version": 1, "unlistedSites": "ask", "policies": {"p": {"rules": [{"screener": "s", "category": "c", "threshold": 0.5, "action": "warn"}]}}, "scopes": {"a": {}, "b": {"policy": "p"}}})",
      R"({"version": 1, "limits": {"maxPending": 8}, "policies": {"p": {"rules": [{"screener": "s", "category": "c", "threshold": 0.5, "action": "warn"}]}}, "scopes": {"a": {}, "b": {"policy": "p"}}})",
  };
  // A new setting that is read but left out of the comparison would go unnoticed here until a text
  // that sets it is added above.
  for (const auto text : different)
    EXPECT_FALSE(equalConfig(config, readConfig(text))) << text;
  Config reordered = builtInConfig();
  // Lists compare by position, unlike the maps above, so swapping two backends makes another
  // configuration. This needs at least two built-in backends, and the first two must differ.
  std::swap(reordered.cfgBackends[0], reordered.cfgBackends[1]);
  EXPECT_NE(reordered, builtInConfig());
}

} // namespace
} // namespace gateway
