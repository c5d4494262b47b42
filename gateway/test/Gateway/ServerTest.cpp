/*
 * Checks how the gateway answers HTTP requests by calling its decision functions with plain
 * values: headers, body chunks, states and times are passed in as arguments. The tests roughly
 * follow a request's path. The Host and Origin check yields a normalised origin, routing turns
 * method, path, state and origin into a route, and the access or question helpers then produce an
 * answer, a wait or a verdict. States come from the shared fixture; a test that needs a different
 * one edits a config before loading it, or applies an event to a copy. Many expectations compare
 * whole answers, so a reworded sentence or an extra header fails here as well.
 */
#include "Gateway/Server.hpp"

#include "Decider/Fixture.hpp"
#include "Gateway/Decider/Step.hpp"
#include "Gateway/Event/Line.hpp"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <limits>

namespace gateway::server {
namespace {

using namespace fixture;
namespace bridge = llm::bridge;

// The origin is echoed by name instead of a wildcard, and Vary tells caches that the answer
// depends on it. Callers pass the origin in its normal form, since that is what the gateway writes
// back.
const HeaderList cors(std::string_view origin) {
  return {{"Access-Control-Allow-Origin", std::string(origin)},
          {"Vary", "Origin"},
          {"Access-Control-Allow-Headers", "content-type"},
          {"Access-Control-Allow-Methods", "GET, POST"},
          {"Access-Control-Allow-Private-Network", "true"}};
}

const std::pair<std::string, std::string> textType{"Content-Type", "text/plain; charset=utf-8"};

TEST(ServerAnswers, PlainJsonAndCors) {
  EXPECT_EQ(plainAnswer(403, ""), (Answer{403, "Forbidden", {textType}, ""}));
  // The body is passed on byte for byte, so text outside ASCII needs no escaping.
  EXPECT_EQ(plainAnswer(413, "größe").body, "größe");
  EXPECT_EQ(plainAnswer(413, "x").reason, "Request Entity Too Large");

  // A JSON answer leaves the reason phrase empty, even for 200, whereas a plain answer fills it in
  // from the status.
  const Answer json = jsonAnswer(llm::HttpResponse{200, "{}"});
  EXPECT_EQ(json, (Answer{200, "", {{"Content-Type", "application/json"}}, "{}"}));

  // The normal form of the origin, not the header's bytes.
  const Origin page = origin("HTTPS://A.Test");
  HeaderList six{{"Content-Type", "application/json"}};
  for (auto &h : cors("https://a.test"))
    six.push_back(h);
  EXPECT_EQ(withCorsHeaders(page, json).headers, six);

  Answer varied = plainAnswer(404, "x");
  varied.headers.emplace_back("Vary", "Accept");
  // The count is one Content-Type, the Vary added by hand and the five cross-origin headers, which
  // makes 7. Merging the two Vary headers would give 6.
  EXPECT_EQ(withCorsHeaders(page, varied).headers.size(), 7u); // nothing merged

  // A preflight answer has no body and so no Content-Type; once the origin is added it carries the
  // five cross-origin headers and nothing else.
  EXPECT_EQ(withCorsHeaders(page, preflightAnswer()),
            (Answer{204, "No Content", cors("https://a.test"), ""}));
}

TEST(ServerAnswers, FixedAnswers) {
  // The tuples hold references, so this works only while each function returns an answer that
  // outlives the table. Returning one by value would leave a dangling reference here.
  const std::vector<std::tuple<const Answer &, int, std::string_view>> table{
      {notLoopbackAnswer(), 403, "Not a loopback name."},
      {noOriginAnswer(), 403, "A request from a page carries its origin."},
      {notAnOriginAnswer(), 403, "That is not an origin."},
      {unknownSiteAnswer(), 403, "This gateway does not know this site."},
      {cannotRecordAnswer(), 503,
       "This gateway cannot record what it does just now, so it does nothing."},
      {noSuchPathAnswer(), 404, "No such path."},
      {questionTooLargeAnswer(), 413, "The question is too large."},
      {noSuchBackendAnswer(), 404, "No such backend."},
      {notGrantedAnswer(), 403, "This site may not use that backend."},
      {requestTooLargeAnswer(), 413, "The request is too large."},
      {notAccessRequestAnswer(), 400, "That is not a request for backends."},
      {nothingOnOfferAnswer(), 400, "None of those backends is on offer."},
  };
  // The expected reason comes from reasonPhrase itself, so this loop proves only that the two
  // agree. The literal phrases for 403 and 413 are pinned in the test above.
  for (const auto &[answer, status, text] : table)
    EXPECT_EQ(answer,
              (Answer{status, std::string(reasonPhrase(status)), {textType}, std::string(text)}))
        << text;
}

TEST(ServerIntake, HostGuard) {
  const std::vector<std::pair<std::optional<std::string_view>, bool>> table{
      {"127.0.0.1:8080", true},   {"localhost:8080", true},
      {std::nullopt, false},      {"", false},
      {"localhost", false},       {"127.0.0.1", false},
      {"LOCALHOST:8080", false},  {"localhost:8081", false},
      {"127.0.0.1:8081", false},  {"[::1]:8080", false},
      {"127.0.0.2:8080", false},  {"127.0.0.1:08080", false},
      {"evil.test:8080", false},  {" localhost:8080", false},
      {"localhost:8080 ", false}, {"localhost:8080.", false},
  };
  for (const auto &[host, passes] : table)
    EXPECT_EQ(hostIsLoopback(host, 8080), passes) << host.value_or("<none>");
}

TEST(ServerIntake, HostThenOrigin) {
  // The Host is fixed to one that passes, so the Origin alone decides the result in the cases that
  // use this helper.
  const auto good = [](std::string origin) {
    return HeaderList{{"Host", "127.0.0.1:8080"}, {"Origin", std::move(origin)}};
  };
  // The first of two like-named headers decides; names fold case.
  EXPECT_EQ(intake({{"HOST", "localhost:8080"}, {"host", "x"}, {"ORIGIN", "https://a.test"}}, 8080),
            siteA);
  // The valid second host cannot rescue the request, because the first one, "x", has already
  // decided it. The error pairs the kind of attempt with the answer to send, and both are
  // compared.
  EXPECT_EQ(intake({{"host", "x"}, {"host", "localhost:8080"}, {"origin", "https://a.test"}}, 8080)
                .error(),
            (IntakeRefusal{BadHost{}, notLoopbackAnswer()}));
  // A bad Host without an Origin is a bad host only.
  EXPECT_EQ(intake({}, 8080).error().attempt, Attempt{BadHost{}});
  // An absent Origin is kept apart from a malformed one: it has its own attempt and its own
  // sentence, while the empty string in the list below counts as malformed.
  EXPECT_EQ(intake({{"Host", "127.0.0.1:8080"}}, 8080).error(),
            (IntakeRefusal{NoOrigin{}, noOriginAnswer()}));
  // The accepted value is the normal form, so an origin in capitals equals siteA.
  EXPECT_EQ(intake(good("HTTPS://A.TEST"), 8080), siteA);

  const std::vector<std::string> malformed{
      "https://a.test/path",           "", "not an origin", "https://a.test\xff",
      "https://\xc0\xaf.test",         // overlong "/"
      "https://\xed\xa0\x80.test",     // a surrogate
      "https://\xf4\x90\x80\x80.test", // past U+10FFFF
      "https://\xe2\x82.test",         // cut short
  };
  for (const auto &origin : malformed)
    EXPECT_EQ(intake(good(origin), 8080).error(),
              (IntakeRefusal{MalformedOrigin{}, notAnOriginAnswer()}))
        << origin;

  // Each in turn, repeats among them: every header is judged for itself, whatever came before.
  const std::pair<std::string, bool> turns[] = {
      {"https://a.test", true},    {"https://a.test", true}, {"https://a.test/x", false},
      {"https://a.test/x", false}, {"HTTPS://A.TEST", true}, {"https://b.test", true},
      {"https://a.test", true}};
  // Running repeats and alternations through the same function would expose any state kept between
  // calls, such as a remembered refusal or a cached origin.
  for (const auto &[origin, accepted] : turns) {
    const auto got = intake(good(origin), 8080);
    EXPECT_EQ(got.has_value(), accepted) << origin;
    if (got) {
      // Only the b.test entry contains the letter b, so the search is enough to choose the
      // expected text. The capitals entry must also come out in lower case.
      EXPECT_EQ(got->text(),
                origin.find('b') != std::string::npos ? "https://b.test" : "https://a.test");
    }
  }
  // The Host names the port exactly.
  for (const std::string host :
       {"127.0.0.1:80800", "127.0.0.1:808", "127.0.0.1:", "127.0.0.1", "localhost:8081",
        "localhost8080", "127.0.0.1:8080 ", "LOCALHOST:8080"})
    EXPECT_FALSE(hostIsLoopback(host, 8080)) << host;
  EXPECT_TRUE(hostIsLoopback("localhost:8080", 8080));
  EXPECT_TRUE(hostIsLoopback("127.0.0.1:1", 1));
}

TEST(ServerReferences, RefsAndTexts) {
  // Each byte becomes two lower-case hex digits in the order given, with leading zeros kept: 0x00
  // and 0x0a give "000a", so four bytes make eight digits after the prefix.
  const std::array<std::uint8_t, 4> bytes{0x00, 0x0a, 0xbc, 0xff};
  EXPECT_EQ(requestReference(bytes).text, "r-000abcff");
  const std::array<std::uint8_t, 4> other{0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(requestReference(other).text, "r-12345678");

  const Ref ref{"r-000abcff"};
  // A policy decision is a 403, while a failure to screen is a 503 that invites another try. Both
  // quote the reference in the message.
  EXPECT_EQ(policyDeclinedAnswer(ref),
            (llm::HttpResponse{403, "{\"error\":{\"message\":\"This gateway's policy declined the "
                                    "request (reference r-000abcff).\"}}"}));
  EXPECT_EQ(cannotScreenAnswer(ref),
            (llm::HttpResponse{503, "{\"error\":{\"message\":\"This gateway could not screen the "
                                    "request, so it was not asked (reference r-000abcff). Try "
                                    "again.\"}}"}));
  EXPECT_EQ(askedCharacters({}), 0);
  // Counts characters, not bytes, and leaves out the assistant's replay: "héllo" gives 5 although
  // it takes 6 bytes, "ok" gives 2, and the JSON text adds nothing, so the sum is 7.
  EXPECT_EQ(askedCharacters({llm::User{"héllo"}, llm::Assistant{"ok", llm::Json("long replay")}}),
            7);
}

TEST(ServerBodies, LimitedRead) {
  // Builds a chunk source that hands out one string per call and then empty strings, which mean
  // the end of the body. The queue sits behind a shared pointer so that copies of the callable go
  // on from the same position.
  const auto reading = [](std::vector<std::string> chunks) {
    auto queue = std::make_shared<std::deque<std::string>>(chunks.begin(), chunks.end());
    return [queue] {
      if (queue->empty())
        return std::string();
      std::string c = queue->front();
      queue->pop_front();
      return c;
    };
  };
  // The limit is inclusive: 2 + 2 bytes fill a limit of 4, while 2 + 3 exceed it and yield nothing
  // at all, not the first four bytes. With a limit of 0 an empty body is still a success.
  EXPECT_EQ(readBodyLimited(4, reading({"ab", "cd"})), "abcd");
  EXPECT_EQ(readBodyLimited(4, reading({"ab", "cde"})), std::nullopt);
  EXPECT_EQ(readBodyLimited(0, reading({})), "");

  EXPECT_EQ(effectiveMaxBody(emptyState()), defaultLimits.maxBody);
  // As the effective limits have it: configured or the default, within 1 and the maximum.
  for (const std::optional<std::int64_t> body : {std::optional<std::int64_t>{},
                                                 std::optional<std::int64_t>{-5},
                                                 {0},
                                                 {1},
                                                 {4096},
                                                 {maximumLimits.maxBody},
                                                 {maximumLimits.maxBody + 1}}) {
    // The value is set without any check, so an out-of-range one such as -5 reaches
    // effectiveMaxBody and has to be brought into range there.
    Config limited = config();
    limited.cfgLimits.setBody = body;
    const State s = loaded(limited);
    EXPECT_EQ(effectiveMaxBody(s), effectiveLimits(s.stDefaults, limited.cfgLimits).maxBody)
        << (body ? std::to_string(*body) : "unset");
  }
  // The port given by the caller comes first, then the configured one, then 7878 when there is
  // neither.
  EXPECT_EQ(gatewayPortFor(std::nullopt, emptyState()), 7878);
  EXPECT_EQ(gatewayPortFor(9000, loaded()), 9000);
  Config c = config();
  c.cfgPort = 9100;
  EXPECT_EQ(gatewayPortFor(std::nullopt, loaded(c)), 9100);
}

TEST(ServerRoutes, Table) {
  const State s = loaded();
  const Origin stranger = origin("https://stranger.test");
  using Path = std::vector<std::string>;
  const FixedRoute noPath{noSuchPathAnswer()};
  const FixedRoute preflight{preflightAnswer()};
  // The rows show the order of the checks. The access path is matched before the site is looked
  // up, so a stranger gets through with whichever method. An unknown site is refused next, even
  // for OPTIONS. For a known site OPTIONS then succeeds on a path that does not exist, and only
  // after that do method and path have to match exactly. An empty model name still makes a route;
  // modelListBackend turns it down later.
  const std::vector<std::tuple<std::string, Path, Origin, PublicRoute>> table{
      {"GET", {"v1", "access"}, stranger, AccessRoute{}},
      {"PUT", {"v1", "access"}, stranger, AccessRoute{}},
      {"OPTIONS", {"v1", "backends"}, stranger, RefuseUnknownSite{}},
      {"GET", {"v1", "access", ""}, stranger, RefuseUnknownSite{}},
      {"GET", {"v1", "nothing"}, stranger, RefuseUnknownSite{}},
      {"OPTIONS", {"v1", "ask"}, siteA, preflight},
      {"OPTIONS", {"nowhere"}, siteA, preflight},
      {"GET", {"v1", "backends"}, siteA, BackendListRoute{}},
      {"GET", {"v1", "backends", ""}, siteA, noPath},
      {"GET", {"v1", "models"}, siteA, noPath},
      {"GET", {"v1", "models", "a", "b"}, siteA, noPath},
      {"GET", {"v1", "models", ""}, siteA, ModelListRoute{""}},
      {"GET", {"v1", "models", "ollama"}, siteA, ModelListRoute{"ollama"}},
      {"POST", {"v1", "ask"}, siteA, QuestionRoute{}},
      {"POST", {"V1", "ask"}, siteA, noPath},
      {"GET", {"v1", "ask"}, siteA, noPath},
      {"POST", {"v1", "backends"}, siteA, noPath},
      {"HEAD", {"v1", "backends"}, siteA, noPath},
      {"get", {"v1", "backends"}, siteA, noPath},
      {"DELETE", {"v1", "ask"}, siteA, noPath},
      {"GET", {"v1"}, siteA, noPath},
      // A blocked site is still a known one here.
      {"GET", {"v1", "backends"}, blockedSite, BackendListRoute{}},
  };
  for (const auto &[method, path, from, route] : table)
    EXPECT_EQ(routePublic(method, path, s, from), route) << method << " " << path.size();
  // Without a configuration every site but the access route's is refused.
  EXPECT_EQ(routePublic("GET", {"v1", "backends"}, emptyState(), siteA),
            PublicRoute{RefuseUnknownSite{}});
}

TEST(ServerRoutes, BackendAndModelLists) {
  Config c = config();
  c.cfgSites[0].siteGrants.push_back(grant("ghost")); // granted but not configured
  const State s = loaded(c);
  EXPECT_EQ(backendsResponse(s, siteA),
            (llm::HttpResponse{200, "{\"backends\":[{\"keepsConversation\":false,\"label\":"
                                    "\"ollama\"}],\"protocol\":1}"}));
  EXPECT_EQ(backendsResponse(s, blockedSite),
            (llm::HttpResponse{200, "{\"backends\":[],\"protocol\":1}"}));
  // Existence is checked before the grant: "ghost" is granted yet answers 404 because it is not
  // configured, while "remote" is configured but not granted and answers 403. With an empty state
  // no backend exists, so even "ollama" is a 404.
  EXPECT_EQ(modelListBackend(s, siteA, "ollama")->specLabel, label("ollama"));
  EXPECT_EQ(modelListBackend(s, siteA, "ghost").error(), noSuchBackendAnswer());
  EXPECT_EQ(modelListBackend(s, siteA, "").error(), noSuchBackendAnswer());
  EXPECT_EQ(modelListBackend(s, siteA, "remote").error(), notGrantedAnswer());
  EXPECT_EQ(modelListBackend(s, blockedSite, "ollama").error(), notGrantedAnswer());
  EXPECT_EQ(modelListBackend(emptyState(), siteA, "ollama").error(), noSuchBackendAnswer());
}

TEST(ServerAccess, StatusAnswer) {
  // Having no configuration is not an error for this route: a site still gets a 200, with the
  // condition "unconfigured" and an empty list of offers.
  const Answer none = accessStatusAnswer(emptyState(), siteB, {}, at(9));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.reason, "");
  EXPECT_EQ(none.body,
            "{\"gateway\":{\"condition\":\"unconfigured\",\"name\":\"marrowvane-gateway\","
            "\"protocol\":1,\"version\":\"0.0.0.0\"},\"offered\":[]}");
  HeaderList headers{{"Content-Type", "application/json"}};
  for (auto &h : cors("https://b.test"))
    headers.push_back(h);
  EXPECT_EQ(none.headers, headers);

  const bridge::GatewayStatus a = accessStatus(loaded(), siteA, {}, at(9));
  EXPECT_EQ(a.gsCondition, bridge::Condition::Serving);
  ASSERT_EQ(a.gsOffered.size(), 3u);
  EXPECT_EQ(a.gsOffered[0], (bridge::Offering{"ollama", bridge::BackendStanding::BackendAllowed}));

  // Only the busy standing alters the condition. Blocked and pending sites see an ordinary serving
  // gateway, so a caller cannot learn those standings from this field.
  EXPECT_EQ(conditionOf(StandingBusy{}), bridge::Condition::Busy);
  EXPECT_EQ(conditionOf(StandingBlocked{}), bridge::Condition::Serving);
  EXPECT_EQ(conditionOf(StandingPending{}), bridge::Condition::Serving);
}

TEST(ServerAccess, QueryAndBody) {
  EXPECT_EQ(accessMethod("OPTIONS"), AccessMethod::Preflight);
  EXPECT_EQ(accessMethod("get"), AccessMethod::Other);
  EXPECT_EQ(accessMethod("PUT"), AccessMethod::Other);

  // An item without a value stays distinct from one with an empty value, and the order is kept.
  // Asking to wait depends on the exact name "wait" being present, whatever its value.
  const auto query = accessQuery(
      {{"power", std::nullopt}, {"wait", std::nullopt}, {"power", "{\"tool\":\"Read\"}"}});
  EXPECT_EQ(query[1], (bridge::QueryItem{"wait", std::nullopt}));
  EXPECT_TRUE(asksToWait(query));
  EXPECT_FALSE(asksToWait(accessQuery({{"Wait", ""}, {"waits", ""}})));

  // A bad power answers 400 with the value itself, also when "wait" is there.
  const auto bad = accessPowers(siteB, accessQuery({{"wait", "0"}, {"power", ""}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_EQ(bad.error().body, "That is not a power: ");
  EXPECT_EQ(bad.error().headers.size(), 6u);
  // The refused value is quoted back, so a byte that is not valid UTF-8 must first become U+FFFD.
  // A power with no value at all is skipped, unlike the empty one above, which is refused.
  const auto invalid = accessPowers(siteB, accessQuery({{"power", "\xff{"}}));
  EXPECT_EQ(invalid.error().body, "That is not a power: \xef\xbf\xbd{");
  EXPECT_EQ(accessPowers(siteB, accessQuery({{"power", std::nullopt}})), std::vector<llm::Power>{});

  // The last argument marks a body as too large by itself: with it set, even the two bytes "{}"
  // are refused before decoding.
  EXPECT_EQ(accessBody(siteB, "{}", true).error(), withCorsHeaders(siteB, requestTooLargeAnswer()));
  EXPECT_EQ(accessBody(siteB, std::string(4097, ' '), false).error(),
            withCorsHeaders(siteB, requestTooLargeAnswer()));
  EXPECT_EQ(accessBody(siteB, "not json", false).error(),
            withCorsHeaders(siteB, notAccessRequestAnswer()));
  // Exactly the limit is read and decoded.
  std::string body = "{\"backends\":[\"ollama\"]}";
  // JSON allows white space after the value, so padding with blanks brings the body to the limit
  // without changing what it means.
  body.resize(accessBodyLimit, ' ');
  EXPECT_EQ(accessBody(siteB, body, false), (bridge::Asking{{"ollama"}, {}}));
}

TEST(ServerAccess, RequestAnswerAndWait) {
  const State s = loaded();
  // A request fails only when none of its names is on offer; in the next one "ghost" is tolerated
  // because "ollama" is there too.
  EXPECT_EQ(accessRequestAnswer(s, s, siteB, bridge::Asking{{"ghost"}, {}}, at(9)),
            withCorsHeaders(siteB, nothingOnOfferAnswer()));
  EXPECT_EQ(accessRequestAnswer(s, s, siteB, bridge::Asking{{"ghost", "ollama"}, {}}, at(9)).status,
            200);

  EXPECT_EQ(accessWaitStep(s, siteB, at(9)), WaitStep{AnswerNow{}});
  State waiting = s;
  // Applying the event directly makes the site pending without going through the request handler.
  evolveInPlace(waiting, AccessRequested{at(9), siteB, labels({"ollama"}), {}});
  const auto lapse = pendingLapsesAt(waiting, siteB);
  ASSERT_TRUE(lapse.has_value());
  // The lapse moment itself already counts as lapsed. Two seconds earlier the wait is 2,000,000
  // microseconds plus a margin of 1,000, so the waiter wakes just after the lapse and not just
  // before it.
  EXPECT_EQ(accessWaitStep(waiting, siteB, *lapse), WaitStep{LapseNow{}});
  EXPECT_EQ(accessWaitStep(waiting, siteB, seconds(*lapse, -2)), WaitStep{WaitFor{2'001'000}});

  const UtcTime t = at(10);
  // The last argument of seconds is in picoseconds, so 500,000 is half a microsecond. The
  // difference is rounded first and the margin added after: 1.5 rounds to 2 and gives 1,002.
  EXPECT_EQ(waitMicros(seconds(t, 0, 500'000), t), 1000);   // half: to even 0
  EXPECT_EQ(waitMicros(seconds(t, 0, 1'500'000), t), 1002); // half: to even 2
  EXPECT_EQ(waitMicros(seconds(t, 0, 1'500'001), t), 1002);
  EXPECT_EQ(waitMicros(seconds(t, 86'400), t), 86'400'001'000); // across days
}

TEST(ServerAccess, ATimeFarAheadWaitsForeverAndBoundsTheElapsedTime) {
  // A waiting request written into the history by hand, dated far beyond any clock: its wait
  // in microseconds does not fit 64 bits.
  const auto far =
      decodeLogLine("history.jsonl", 1,
                    R"({"at":"999999999999999-01-01T09:00:00Z","backends":["ollama"],)"
                    R"("event":"access-requested","origin":"https://b.test","powers":[],"v":1})");
  ASSERT_TRUE(far.has_value()) << far.error();
  State waiting = loaded();
  evolveInPlace(waiting, *far);
  EXPECT_EQ(accessWaitStep(waiting, siteB, at(9)), WaitStep{WaitFor{foreverMicros}});
  // Ahead by decades only, it fits, and still is forever.
  EXPECT_EQ(waitMicros(utcTime(2100, 1, 1, 0, 0, 0), at(9)), foreverMicros);

  const UtcTime farAt = std::get<AccessRequested>(*far).at;
  // The two far ends lie almost twice as far apart as either lies from today, so this also covers
  // a difference larger than any single date would produce.
  const UtcTime farBack = UtcTime{daysFromCivil(-999'999'999'999'999, 1, 1), 0};
  // The first argument is the start and the second the end. A result outside 64 bits sticks at the
  // limit on its own side instead of wrapping to the opposite sign.
  EXPECT_EQ(elapsedMillis(at(9), farAt), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(elapsedMillis(farAt, at(9)), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(elapsedMillis(farBack, farAt), std::numeric_limits<std::int64_t>::max());
}

TEST(ServerQuestions, VerdictsAndCounts) {
  const UtcTime t = at(10);
  // 1.5 ms and 2.5 ms both give 2, which ordinary rounding up of halves would not. A clock that
  // went back gives a negative number, not zero.
  EXPECT_EQ(elapsedMillis(t, seconds(t, 0, 1'500'000'000)), 2); // halves to even
  EXPECT_EQ(elapsedMillis(t, seconds(t, 0, 2'500'000'000)), 2);
  EXPECT_EQ(elapsedMillis(t, seconds(t, 0, 400'000'000)), 0);
  EXPECT_EQ(elapsedMillis(seconds(t, 0, 1'500'000'000), t), -2); // the clock went back
  EXPECT_EQ(elapsedMillis(t, seconds(t, 86'400)), 86'400'000);

  const auto judged = [&](Ruling ruling) {
    return std::vector<Event>{RequestJudged{t, siteA, label("ollama"), ruling, {}}};
  };
  // Warned runs just like allowed. An empty list of events gives the same refusal as an unscreened
  // request, so a question never runs for want of a ruling.
  EXPECT_EQ(verdictOf(judged(Ruling::Allowed)), Verdict{RunQuestion{}});
  EXPECT_EQ(verdictOf(judged(Ruling::Warned)), Verdict{RunQuestion{}});
  EXPECT_EQ(verdictOf(judged(Ruling::Asked)), Verdict{AskPerson{}});
  EXPECT_EQ(verdictOf(judged(Ruling::Flagged)), Verdict{RefuseQuestion{declinedKind}});
  EXPECT_EQ(verdictOf(judged(Ruling::Unscreened)), Verdict{RefuseQuestion{unscreenedKind}});
  EXPECT_EQ(verdictOf({}), Verdict{RefuseQuestion{unscreenedKind}});
  EXPECT_EQ(verdictOfAnswer(AskAnswer::AskAllowed), Verdict{RunQuestion{}});
  // A missing answer counts as a denial, the same as an explicit no or a lapsed question.
  for (const auto answer : {std::optional(AskAnswer::AskDenied),
                            std::optional(AskAnswer::AskLapsed), std::optional<AskAnswer>()})
    EXPECT_EQ(verdictOfAnswer(answer), Verdict{RefuseQuestion{declinedKind}});
  EXPECT_EQ(refusedAnswer(unscreenedKind, Ref{"r-00000001"}).resStatus, 503);

  // The outcome records the kind of error, not its message, and the message "no" does not count as
  // answered characters.
  const llm::AskOutcome refused =
      std::unexpected(llm::LlmError{llm::LlmErrorKind{llm::Refusal{}}, "no"});
  EXPECT_EQ(askOutcome(refused), Outcome{Failed{"refusalResponse"}});
  EXPECT_EQ(answeredChars(refused), 0);
  // These are seven bytes in UTF-8: one for the letter, two for the accent and four for the last
  // code point.
  const llm::AskOutcome decoded =
      llm::Decoded{"e\xcc\x81\xf0\x9f\x98\x80", std::nullopt, std::nullopt};
  EXPECT_EQ(askOutcome(decoded), Outcome{Answered{}});
  EXPECT_EQ(answeredChars(decoded), 3); // base letter, combining accent, one astral code point
}

} // namespace
} // namespace gateway::server
