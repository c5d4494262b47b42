/*
 * Tests the HTTP control routes by handing requests straight to handleControl and comparing
 * status, headers and body exactly. A test first brings up the machine, with start for no
 * configuration or startConfigured for the sample one, and then sends requests one by one or as a
 * table through runCases. Routes that change something are also checked against history, because
 * their answer must list the events they recorded. Permissions, explain, discover and screening
 * are answered by functions that a test places in services. The last test repeats a failing
 * request over a real socket.
 */
#include "Gateway/ControlApp.hpp"

#include "Gateway/Config/Grants.hpp"
#include "Gateway/Event/Line.hpp"
#include "Gateway/PeerCheck.hpp"
#include "MachineFixture.hpp"

#include <gtest/gtest.h>

namespace gateway {
namespace {

using namespace testing_machine;

// The fixed time that call hands to each request, so that recorded events and answers compare
// exactly. nowText is the same instant as text and has to change along with it.
const UtcTime now = utcTime(2026, 3, 1, 9, 0, 0);
const std::string nowText = "2026-03-01T09:00:00Z";

// One request and the reply it must get. The answer is the entire body, compared character by
// character, so the order of keys and the spacing count; name only labels a failure.
struct Case {
  std::string name;
  std::string method;
  std::string target;
  std::string body;
  int status;
  std::string answer;
};

// Sends requests without a socket or a server. The machine keeps its state between calls within a
// test, so later requests see what earlier ones recorded.
class ControlAppTest : public MachineFolder {
protected:
  // Nothing is caught here: an exception thrown by a route reaches the test, which the checks for
  // InvalidQueryValue depend on.
  http::Response call(std::string_view method, std::string_view target, std::string body = {}) {
    http::Request request = inProcessRequest(method, target, std::move(body));
    return handleControl(services, *machine, request, now);
  }

  // Each case's status, the one JSON header and the exact body.
  void runCases(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
      const auto reply = call(c.method, c.target, c.body);
      EXPECT_EQ(reply.status, c.status) << c.name;
      EXPECT_EQ(reply.headers, jsonHeaders()) << c.name;
      EXPECT_EQ(reply.body, c.answer) << c.name;
    }
  }

  // The events answer of the last `n` events of the history.
  std::string lastEvents(std::size_t n) {
    const auto events = history();
    std::string out = "{\"events\":[";
    // n must not exceed the number of events, since the subtraction is unsigned and would wrap
    // round. With 4 events and n = 2, the loop takes positions 2 and 3, and the comma goes before
    // each one but the first.
    for (std::size_t i = events.size() - n; i < events.size(); ++i) {
      if (i != events.size() - n)
        out += ",";
      out += encodeEvent(events[i]);
    }
    return out + "]}";
  }

  // Holds no functions until a test assigns some. It is passed along on each call, so an
  // assignment made between two requests takes effect with the second.
  ControlServices services;
};

// The body that goes with status 400 when the request's JSON cannot be read. Requests that read
// well but lack something get messages of their own.
const std::string badBody = R"({"error":"The request body is not one this route reads."})";
const std::string noConfig = R"({"error":"No configuration is loaded."})";

TEST_F(ControlAppTest, RequestsThatNameNoRouteGetABare404) {
  start();
  // Method and path must match exactly: HEAD is not answered as GET, methods are case-sensitive
  // and a trailing slash makes another path. A known path with the wrong method is also a 404, not
  // a 405.
  for (auto [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/control/nothing"},
                                                        {"HEAD", "/control/status"},
                                                        {"get", "/control/status"},
                                                        {"GET", "/control/status/"},
                                                        {"POST", "/control/status"},
                                                        {"POST", "/control/config-file"},
                                                        {"GET", "/control/config-file/"},
                                                        {"GET", "/status"}}) {
    EXPECT_EQ(call(method, target), noRouteReply()) << method << " " << target;
  }
  // Bare means no headers and an empty body, so this reply differs from the 404s that routes give,
  // which carry JSON.
  EXPECT_EQ(noRouteReply(), (http::Response{404, std::nullopt, {}, {}}));
}

TEST_F(ControlAppTest, RepliesAreFramedOneWay) {
  // Quotes, backslashes and line breaks in a message must be escaped. The expected text is a raw
  // literal, so its \n is a backslash and a letter, not a line break.
  EXPECT_EQ(errorReply(500, "a \"quoted\"\\ line\n"),
            (http::Response{500,
                            std::nullopt,
                            {{"Content-Type", "application/json"}},
                            R"({"error":"a \"quoted\"\\ line\n"})"}));
  EXPECT_EQ(eventsReply({}).status, 200);
  EXPECT_EQ(eventsReply({}).body, R"({"events":[]})");
  // The status depends on which events are listed. The AccessRefused alone is still a 200, but
  // with the ScopeRefused beside it the answer becomes 422.
  const std::vector<Event> refused{AccessRefused{now, origin("https://a.test"), "no"},
                                   ScopeRefused{now, "it is locked"}};
  EXPECT_EQ(eventsReply(refused).status, 422);
  EXPECT_EQ(eventsReply({refused[0]}).status, 200);
}

TEST_F(ControlAppTest, WithoutAConfiguration) {
  start();
  // Status and the file's path can be told without a configuration, while the views that read one
  // give 404. The allow route gives 422 with the same message. A check still decodes the body it
  // is sent, so port 0 is reported with the decoder's own error, which is computed here and not
  // spelled out.
  runCases({
      {"status", "GET", "/control/status", "", 200,
       R"({"configured":false,"protocol":1,"sites":0})"},
      {"config file", "GET", "/control/config-file", "", 200,
       R"({"config":")" + configPath + R"("})"},
      {"config", "GET", "/control/config", "", 404, noConfig},
      {"plan", "GET", "/control/plan?backend=ollama", "", 404, noConfig},
      {"discover", "GET", "/control/discover", "", 404, noConfig},
      {"screen-test", "POST", "/control/screen-test", R"({"text":"hi"})", 404, noConfig},
      {"allow without a scope", "POST", "/control/allow",
       R"({"origin":"https://b.test","backend":"ollama","lasting":"this-run"})", 422, noConfig},
      {"check against the built-in configuration", "POST", "/control/check", "{\"port\": 0}", 422,
       "{\"error\":" + llm::writeJson(llm::Json(decodeConfig("{\"port\": 0}").error())) + "}"},
  });
  // The refused allow and the failed check are not recorded either.
  EXPECT_TRUE(history().empty());
}

TEST_F(ControlAppTest, StatusConfigCheckAndReload) {
  startConfigured();
  runCases({
      {"status", "GET", "/control/status", "", 200,
       R"({"configured":true,"protocol":1,"sites":2})"},
      {"config, pretty", "GET", "/control/config", "", 200, encodeConfigPretty(sampleConfig())},
      {"check of the same", "POST", "/control/check", encodeConfigPretty(sampleConfig()), 200,
       R"({"changes":[]})"},
  });
  Config changed = sampleConfig();
  changed.cfgScopes.erase(ScopeName{"reading"});
  const auto check = call("POST", "/control/check", encodeConfigPretty(changed));
  // The direction matters: changes run from the loaded configuration to the one sent.
  EXPECT_EQ(check.body,
            llm::writeJson(control::changesToJson(configChanges(sampleConfig(), changed))));
  // Without this line the comparison above would also pass if both sides found no change at all.
  EXPECT_NE(check.body, R"({"changes":[]})");

  // The probe finds the file as it was and records nothing.
  writeFile(configPath, encodeConfigPretty(changed));
  const auto reload = call("POST", "/control/reload");
  EXPECT_EQ(reload.status, 200);
  // startConfigured leaves two events behind, so the reload's ConfigLoaded is the third, and the
  // answer holds that event alone.
  ASSERT_EQ(history().size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ConfigLoaded>(history().back()));
  EXPECT_EQ(reload.body, lastEvents(1));
  // A file that is refused is still an event: the history grows to four, and the answer lists the
  // ConfigRejected under status 422.
  writeFile(configPath, "{\"port\": 0}");
  const auto broken = call("POST", "/control/reload");
  EXPECT_EQ(broken.status, 422);
  ASSERT_EQ(history().size(), 4u);
  EXPECT_TRUE(std::holds_alternative<ConfigRejected>(history().back()));
  EXPECT_EQ(broken.body, lastEvents(1));
}

TEST_F(ControlAppTest, Log) {
  startConfigured();
  (void)call("POST", "/control/revoke", R"({"origin":"https://a.test","lasting":"this-run"})");
  (void)call("POST", "/control/block", R"({"origin":"https://c.test","lasting":"this-run"})");
  // Positions 0 and 1 come from startConfigured, 2 is the revoke for a.test and 3 the block for
  // c.test. The table below picks its expected events by these positions.
  const auto all = history();
  ASSERT_EQ(all.size(), 4u);
  const auto answer = [&](std::vector<std::size_t> picked) {
    std::vector<Event> events;
    for (auto i : picked)
      events.push_back(all[i]);
    return llm::writeJson(control::eventsAnswerToJson(events));
  };
  // A limit counts from the newest event, but the answer keeps the oldest first, so limit=2 gives
  // 2 and then 3. A number too large to hold means all of them, while one that is not digits falls
  // back to the default. When a parameter is repeated, its first value wins: limit=1&limit=3 gives
  // only event 3.
  runCases({
      {"everything under the default limit", "GET", "/control/log", "", 200, answer({0, 1, 2, 3})},
      {"the last two", "GET", "/control/log?limit=2", "", 200, answer({2, 3})},
      {"none", "GET", "/control/log?limit=0", "", 200, answer({})},
      {"more digits than 64 bits hold: all", "GET", "/control/log?limit=99999999999999999999999999",
       "", 200, answer({0, 1, 2, 3})},
      {"a limit that is not digits: the default", "GET", "/control/log?limit=-1", "", 200,
       answer({0, 1, 2, 3})},
      {"one site", "GET", "/control/log?origin=https://a.test", "", 200, answer({2})},
      {"a bad origin filters nothing", "GET", "/control/log?origin=nope&limit=1", "", 200,
       answer({3})},
      {"first item counts", "GET", "/control/log?limit=1&limit=3", "", 200, answer({3})},
      {"without text", "GET", "/control/log?text=no&limit=1", "", 200, answer({3})},
  });
  // The byte FF cannot occur in UTF-8, so the value cannot be read as text at all. That throws,
  // unlike the readable but useless origin "nope" above, which is ignored.
  EXPECT_THROW(call("GET", "/control/log?origin=%FF"), InvalidQueryValue);
}

TEST_F(ControlAppTest, Plan) {
  startConfigured();
  // Builds the expected answer by calling the planner directly on the sample configuration, so the
  // test checks that the route passes its parameters on and does not fix the plan's contents.
  const auto view = [](std::string backend, std::vector<llm::Power> powers) {
    auto plan = planGrant(sampleConfig(), BackendLabel{std::move(backend)}, powers, std::nullopt);
    EXPECT_TRUE(plan.has_value());
    return llm::writeJson(control::grantPlanViewToJson(control::grantPlanViewOf(*plan)));
  };
  const auto notAPower = llm::powerFromText("nonsense");
  // Reading error() of a result that holds a value is undefined, so the test stops here if the
  // word turns out to be a power.
  ASSERT_FALSE(notAPower.has_value());
  const auto unknown = planGrant(sampleConfig(), BackendLabel{"gone"}, {}, std::nullopt);
  ASSERT_FALSE(unknown.has_value());
  // The two kinds of failure have their own status: 400 when the query itself is incomplete or
  // names no power, 422 when the query reads well but the planner turns it down.
  runCases({
      {"a server", "GET", "/control/plan?backend=ollama", "", 200, view("ollama", {})},
      {"no backend", "GET", "/control/plan", "", 400,
       R"({"error":"Say which backend: ?backend=..."})"},
      {"a backend without a value", "GET", "/control/plan?backend", "", 400,
       R"({"error":"Say which backend: ?backend=..."})"},
      {"not a power", "GET", "/control/plan?backend=ollama&with=nonsense", "", 400,
       "{\"error\":" + llm::writeJson(llm::Json(notAPower.error())) + "}"},
      {"the planner's problem", "GET", "/control/plan?backend=gone", "", 422,
       "{\"error\":" + llm::writeJson(llm::Json(unknown.error())) + "}"},
  });
  // C0 80 is an overlong form of the zero byte, which UTF-8 forbids, so this throws before it
  // could be reported as an unknown power.
  EXPECT_THROW(call("GET", "/control/plan?backend=ollama&with=%C0%80"), InvalidQueryValue);
}

// A change route's answer: the status, and the events it recorded as the history holds them.
struct Change {
  std::string name;
  std::string target;
  std::string body;
  int status;
  // How many events the request must add to the history. The reply has to list these and no
  // others.
  std::size_t recorded;
};

TEST_F(ControlAppTest, ChangingRoutesAnswerTheEventsTheyRecorded) {
  startConfigured();
  for (
      const Change &c : std::vector<Change>{
          {"allow, the scope planned", "allow",
           R"({"origin":"https://b.test","backend":"ollama","lasting":"this-run"})", 200, 1},
          {"allow under a named scope, saved", "allow",
           R"({"origin":"https://c.test","backend":"ollama","scope":"strict","lasting":"persisted"})",
           200, 2},
          {"revoke", "revoke", R"({"origin":"https://a.test","lasting":"this-run"})", 200, 1},
          {"block", "block", R"({"origin":"https://d.test","lasting":"this-run"})", 200, 1},
          {"a scope set", "scope", R"({"name":"open","scope":{}})", 200, 2},
          {"a scope removed", "scope", R"({"name":"open","scope":null})", 200, 2},
          {"a backend there already, described otherwise", "backends",
           R"({"backends":[{"label":"ollama","cli":"claude"}]})", 422, 1},
      }) {
    // The cases share one machine, so the count is taken anew each time. Their order matters too:
    // the scope "open" must be set before it can be removed. The history grows from 2 to 3 with
    // the first allow, to 5 with the second, and to 12 by the end. The refused backend is recorded
    // as well, although its status is 422.
    const std::size_t before = history().size();
    const auto reply = call("POST", "/control/" + c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.headers, jsonHeaders()) << c.name;
    EXPECT_EQ(history().size(), before + c.recorded) << c.name;
    EXPECT_EQ(reply.body, lastEvents(c.recorded)) << c.name;
  }
  const auto recorded = history();
  // Position 2 is the first event after the two from startConfigured, and so belongs to the first
  // allow. That request named no scope, so "strict" here is the planner's choice.
  const auto granted = std::get_if<AccessGranted>(&recorded[2]);
  ASSERT_NE(granted, nullptr);
  EXPECT_EQ(granted->at, now);
  EXPECT_EQ(granted->grant,
            (Grant{BackendLabel{"ollama"}, ScopeName{"strict"}, std::nullopt, std::nullopt}));
}

TEST_F(ControlAppTest, BodiesThatDoNotReadChangeNothing) {
  startConfigured();
  const std::size_t before = history().size();
  for (std::string target :
       {"allow", "revoke", "block", "answer", "scope", "screen-test", "backends"}) {
    // Covers nothing at all, text that is not JSON, the wrong kind of value, two values in a row,
    // and fields of the wrong type. A plain {} is not among them because screen-test can read it
    // and answers with another message.
    for (std::string body : {"", "not json", "[]", "{} {}", R"({"origin":5,"ref":5})"}) {
      const auto reply = call("POST", "/control/" + target, body);
      EXPECT_EQ(reply.status, 400) << target << " " << body;
      EXPECT_EQ(reply.body, badBody) << target << " " << body;
    }
  }
  // The object is a valid revoke, and JSON allows spaces after a value, so size is the only reason
  // to refuse it. The padding alone is as long as the limit, which puts the whole body over it.
  http::Request large = inProcessRequest("POST", "/control/revoke",
                                         R"({"origin":"https://a.test","lasting":"this-run"})" +
                                             std::string(controlBodyLimit, ' '));
  EXPECT_EQ(handleControl(services, *machine, large, now), badBodyReply());
  EXPECT_EQ(history().size(), before);
}

TEST_F(ControlAppTest, AnAnswerWithNoQuestionWaiting) {
  startConfigured();
  // The body reads well, so the answer is 404 for the missing question and not 400.
  runCases({{"nothing waits", "POST", "/control/answer", R"({"ref":"r-00000000","answer":"yes"})",
             404, R"({"error":"No question is waiting under that ref."})"}});
}

TEST_F(ControlAppTest, Compact) {
  startConfigured();
  // Both counts are the two events that startConfigured recorded, and neither can be dropped.
  runCases({{"nothing to drop", "POST", "/control/compact", "", 200, R"({"after":2,"before":2})"}});
}

TEST_F(ControlAppTest, ViewsAnswerFromTheServicesGiven) {
  startConfigured();
  // With services still empty, permissions and explain answer 500 but discover answers 422. The
  // missing ref is reported even though there is no builder, so the query is checked first.
  runCases({
      {"permissions without a builder", "GET", "/control/permissions", "", 500,
       R"({"error":"This gateway cannot answer permissions yet."})"},
      {"explain without a ref", "GET", "/control/explain", "", 400,
       R"({"error":"Say which request: ?ref=..."})"},
      {"explain without a builder", "GET", "/control/explain?ref=r-1", "", 500,
       R"({"error":"This gateway cannot answer explain yet."})"},
      {"discover without a runner", "GET", "/control/discover", "", 422,
       R"({"error":"This gateway cannot answer discover yet."})"},
  });
  // Puts what it was handed into its answer, so the expected body proves that the route passed on
  // the request's time, a state with a configuration and a history whose source is set.
  services.permissions =
      [](const UtcTime &at, const State &state,
         const PermissionsHistory &history) -> std::expected<llm::Json, std::string> {
    llm::JsonObject o;
    o.emplace("at", llm::Json(utcTimeText(at)));
    o.emplace("configured", llm::Json(state.stConfig != nullptr));
    o.emplace("loaded", llm::Json(history.phSource.has_value()));
    return llm::Json(std::move(o));
  };
  // Returning no value means that the request is unknown, which the route turns into a 404; it is
  // not an error of the builder.
  services.explain =
      [](const Ref &ref, const State &,
         const HistoryStream &) -> std::expected<std::optional<llm::Json>, std::string> {
    if (ref.text != "r-1")
      return std::nullopt;
    return llm::Json(std::string("explained"));
  };
  services.discover =
      [](const Limits &,
         const Config &) -> std::expected<std::vector<DiscoveryEntry>, std::string> {
    return std::unexpected(std::string("nothing answers"));
  };
  runCases({
      {"permissions", "GET", "/control/permissions", "", 200,
       R"({"at":")" + nowText + R"(","configured":true,"loaded":true})"},
      {"explain", "GET", "/control/explain?ref=r-1", "", 200, R"("explained")"},
      {"explain of no request", "GET", "/control/explain?ref=r-2", "", 404,
       R"({"error":"No request has that ref."})"},
      {"discover failing", "GET", "/control/discover", "", 422, R"({"error":"nothing answers"})"},
  });
  // Finding nothing is a success with an empty list, unlike the error that the function above
  // returned.
  services.discover =
      [](const Limits &,
         const Config &) -> std::expected<std::vector<DiscoveryEntry>, std::string> {
    return std::vector<DiscoveryEntry>{};
  };
  runCases({{"discover", "GET", "/control/discover", "", 200, R"({"entries":[]})"}});
}

TEST_F(ControlAppTest, ScreenTest) {
  startConfigured();
  // Collects one entry for each call to the screen function, as scope, policy and number of
  // messages, with "-" for no policy. A single text under "strict" gives "strict/-/1".
  std::vector<std::string> screened;
  services.screen = [&](const State &, const Config &, const ScopeName &scope,
                        const std::optional<std::string> &policy,
                        const std::vector<llm::Message> &messages) {
    screened.push_back(scope.text + "/" + policy.value_or("-") + "/" +
                       std::to_string(messages.size()));
    return Findings{};
  };
  // Answers with the scope's name, so the reply itself shows which scope the route chose.
  services.reading = [](const State &, const ScopeName &scope, const std::optional<std::string> &,
                        const Findings &) { return llm::Json(scope.text); };
  runCases({
      {"a text under the first scope that gives nothing", "POST", "/control/screen-test",
       R"({"text":"hello"})", 200, R"("strict")"},
      {"a text under a named scope", "POST", "/control/screen-test",
       R"({"text":"hello","scope":"reading"})", 200, R"("reading")"},
      {"nothing to screen", "POST", "/control/screen-test", "{}", 400,
       R"({"error":"Say what to screen: text, or the ref of a request."})"},
      {"a ref nothing was judged under", "POST", "/control/screen-test", R"({"ref":"r-9"})", 404,
       R"({"error":"No request has that ref."})"},
  });
  // Two entries for four requests: those with nothing to screen or an unknown ref never reached
  // the screen function.
  EXPECT_EQ(screened, (std::vector<std::string>{"strict/-/1", "reading/-/1"}));
}

TEST_F(ControlAppTest, AScreenTestOfARefScreensTheFirstRequestJudgedUnderIt) {
  startConfigured();
  // Records a judged request by running the command directly on the machine, with as many
  // identical user turns as asked for. The number of turns later tells the recordings apart.
  const auto judge = [&](std::string ref, std::string scope, std::optional<std::string> policy,
                         std::size_t turns) {
    Screening screening{Ref{std::move(ref)}, ScopeName{std::move(scope)}, std::move(policy),
                        std::vector<Turn>(turns, Turn{Speaker::UserSpeaker, "hi"}), Findings{}};
    (void)runOnMachine(*machine, cmd::Judge{now, origin("https://a.test"), BackendLabel{"ollama"},
                                            std::move(screening)});
  };
  // The two recordings under r-1 differ in scope, policy and number of turns, so the result
  // reveals which one was used. r-2 is recorded without any turns.
  judge("r-1", "reading", "open", 2);
  judge("r-1", "strict", std::nullopt, 1);
  judge("r-2", "strict", std::nullopt, 0);
  std::vector<std::string> screened;
  services.screen = [&](const State &, const Config &, const ScopeName &scope,
                        const std::optional<std::string> &policy,
                        const std::vector<llm::Message> &messages) {
    screened.push_back(scope.text + "/" + policy.value_or("-") + "/" +
                       std::to_string(messages.size()));
    return Findings{};
  };
  services.reading = [](const State &, const ScopeName &, const std::optional<std::string> &,
                        const Findings &) { return llm::Json(true); };
  // A ref takes precedence over a text sent with it, even when its conversation is empty: the text
  // is not used as a substitute, and the r-2 case gets a 400.
  runCases({
      {"the recorded scope and policy", "POST", "/control/screen-test",
       R"({"ref":"r-1","text":"ignored"})", 200, "true"},
      {"another scope, the recorded policy", "POST", "/control/screen-test",
       R"({"ref":"r-1","scope":"strict"})", 200, "true"},
      {"a recorded request with no conversation", "POST", "/control/screen-test",
       R"({"ref":"r-2","text":"ignored"})", 400,
       R"({"error":"Say what to screen: text, or the ref of a request."})"},
  });
  // In the second entry the scope comes from the body, while the policy and the two turns come
  // from the first recording. Had the later one been used, the entry would read "strict/-/1".
  EXPECT_EQ(screened, (std::vector<std::string>{"reading/open/2", "strict/open/2"}));
}

TEST_F(ControlAppTest, AScreenTestWithNoScopeThatGivesNothing) {
  Config config = sampleConfig();
  // "strict" is the scope chosen in the tests above when none was named. Once it gives something,
  // no scope is left to fall back on.
  config.cfgScopes[ScopeName{"strict"}] = Scope{{readAnywhere}, std::string("open")};
  startConfigured(config);
  runCases({{"no scope named", "POST", "/control/screen-test", R"({"text":"hello"})", 422,
             R"({"error":"No scope gives nothing, so none is chosen for you: name a scope."})"}});
}

// A route that cannot go on is no answer of the application's: the in-process caller gets
// the failure itself, and only the socket's server turns it into its bare 500.
TEST_F(ControlAppTest, ARouteFailureReachesTheCallerNotAsAnAnswer) {
  startConfigured();
  // Answers any ref, so a failure in this test can only come from reading the query.
  services.explain =
      [](const Ref &, const State &,
         const HistoryStream &) -> std::expected<std::optional<llm::Json>, std::string> {
    return llm::Json(std::string("explained"));
  };
  // The clock stands still at the epoch, as none of the answers compared here contains a time.
  const ControlApplication app = controlApplication(
      services, *machine, [] { return std::chrono::system_clock::time_point{}; });
  const std::string badRef = "/control/explain?ref=%FF";
  try {
    (void)localControlRequest(app, "GET", badRef, "");
    // Reached only if the call returns normally, which would otherwise let the test pass without
    // checking the message.
    ADD_FAILURE() << "no failure";
  } catch (const InvalidQueryValue &failure) {
    EXPECT_STREQ(failure.what(), R"(The query parameter "ref" of the request is not valid UTF-8.)");
  }
  EXPECT_THROW((void)localControlRequest(app, "GET", "/control/log?text=%C0%80", ""),
               InvalidQueryValue);

  const std::string socket = root + "/state/control/gateway.sock";
  http::ServerOptions options;
  options.report = [](std::string_view) {};
  // The function given here runs while the server is listening, and its return ends the serving.
  // The second request shows that a route's failure costs only its own reply: the server goes on
  // to answer the next one.
  auto served = serveControl<int>(
      socket, app, controlPeerPolicy(runsOwnLook()),
      [&](std::stop_token) {
        const auto failed = controlRequest(socket, "GET", badRef, "");
        EXPECT_EQ(failed, (ControlReply{500, "Something went wrong"}));
        const auto next = controlRequest(socket, "GET", "/control/explain?ref=r-1", "");
        EXPECT_EQ(next, (ControlReply{200, R"("explained")"}));
        return 0;
      },
      {}, options);
  ASSERT_TRUE(served.has_value()) << served.error().text;
  // Still the two events from startConfigured, so neither the failures nor the views were
  // recorded.
  EXPECT_EQ(history().size(), 2u);
}

} // namespace
} // namespace gateway
