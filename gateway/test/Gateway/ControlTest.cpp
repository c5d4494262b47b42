/*
 * Feeds JSON texts, query items and sample events to the control interface and compares the
 * results with whole expected values. The body tests share one pattern: a text goes through bodyOf
 * to a reader, the value is written back with its ToJson function, and the written text is read
 * again to show that nothing is lost. expectRefused holds the other side, the texts that must
 * yield no value. Later tests cover the query helpers, the choice of log events, and the views
 * made from a State or a GrantPlan. The tests share only constants, so they can run in any order.
 */
#include "Gateway/Control.hpp"

#include "Gateway/Event/Line.hpp"

#include <gtest/gtest.h>

namespace gateway::control {
namespace {

// Precondition: the text parses as an origin, because the result is dereferenced without a check.
// Texts that should be refused belong in expectRefused instead.
Origin origin(std::string_view text) { return *parseOrigin(text); }

// Going through readControlBody tests the JSON parsing together with the reader, so a case can be
// wrong in its syntax as well as in its members. A refused text gives an empty result, which the
// callers compare directly with a plain expected value.
template <class F> auto bodyOf(const F &read, std::string_view text) {
  return readControlBody(read, text);
}

// Every text is refused by the reader, whatever the reason.
template <class F> void expectRefused(const F &read, const std::vector<std::string> &texts) {
  // EXPECT rather than ASSERT lets the remaining texts run after a failure, and the streamed text
  // tells which one was accepted.
  for (const auto &text : texts)
    EXPECT_FALSE(bodyOf(read, text)) << text;
}

// With an empty power list the JSON form has no "power" member, so this reference is written as
// {"profile":"p","version":1}.
const llm::ProfileRef profileP{"p", 1, {}};

TEST(ControlBodies, Allow) {
  const AllowBody plain{origin("https://a.example"), BackendLabel{"claude"}, std::nullopt,
                        Lasting::ThisRun, std::nullopt};
  // Both texts must read to the same value. The second has spaces around the object and the
  // origin, capitals, a trailing slash, explicit nulls and an unknown member: the origin is
  // normalized, null counts as absent, and "note" is ignored.
  for (const std::string_view text :
       {R"({"origin":"https://a.example","backend":"claude","lasting":"this-run"})",
        R"( {"origin":"  HTTPS://A.Example ","backend":"claude","lasting":"this-run",)"
        R"("scope":null,"accepts":null,"note":1} )"})
    EXPECT_EQ(bodyOf(parseAllowBody, text), plain) << text;

  // Empty strings are values here: the backend label "" is accepted, and a scope of "" stays
  // distinct from no scope at all.
  const AllowBody full{origin("http://localhost:3000"), BackendLabel{""}, std::string(""),
                       Lasting::Persisted, profileP};
  EXPECT_EQ(bodyOf(parseAllowBody,
                   R"({"origin":"http://localhost:3000","backend":"","scope":"",)"
                   R"("lasting":"persisted","accepts":{"profile":"p","version":1}})"),
            full);
  for (const AllowBody &body : {plain, full})
    EXPECT_EQ(bodyOf(parseAllowBody, llm::writeJson(allowBodyToJson(body))), body);
  // Optional members without a value are left out instead of being written as null, and the
  // members come out in alphabetical order, so the exact text can be compared.
  EXPECT_EQ(llm::writeJson(allowBodyToJson(plain)),
            R"({"backend":"claude","lasting":"this-run","origin":"https://a.example"})");

  // An opening without its closing brace. Each case that uses it appends the remaining members and
  // the end of the object.
  const std::string head = R"({"origin":"https://a.example","backend":"b",)";
  // "lasting" is matched exactly, so "This-run" and " this-run" fail although the origin tolerates
  // capitals and spaces. An unknown member is refused inside "accepts" but ignored at the top
  // level. Text after the closing brace makes the whole body unreadable.
  expectRefused(parseAllowBody,
                {R"({"origin":"https://a.example/path","backend":"b","lasting":"this-run"})",
                 R"({"origin":null,"backend":"b","lasting":"this-run"})",
                 R"({"origin":"https://a.example","backend":null,"lasting":"this-run"})",
                 R"({"origin":"https://a.example","backend":3,"lasting":"this-run"})", head + "}",
                 head + R"("lasting":null})", head + R"("lasting":"run"})",
                 head + R"("lasting":"This-run"})", head + R"("lasting":" this-run"})",
                 head + R"("lasting":"this-run","scope":4})",
                 head + R"("lasting":"this-run","accepts":"p"})",
                 head + R"("lasting":"this-run","accepts":{"profile":"p","version":1,"note":1}})",
                 head + R"("lasting":"this-run"} x)", "[]", R"("allow")", ""});
}

TEST(ControlBodies, Site) {
  const SiteBody body{origin("https://a.example"), Lasting::Persisted};
  // The origin is compared in its normalized form, so the capital A is no difference, and the
  // unknown member "x" is ignored whatever its type.
  EXPECT_EQ(bodyOf(parseSiteBody, R"({"origin":"https://A.example","lasting":"persisted","x":[]})"),
            body);
  EXPECT_EQ(bodyOf(parseSiteBody, llm::writeJson(siteBodyToJson(body))), body);
  // Neither member has a default: leaving out the origin or the duration refuses the body.
  expectRefused(parseSiteBody, {R"({"origin":"https://a.example"})", R"({"lasting":"persisted"})",
                                R"({"origin":"https://a.example","lasting":"Persisted"})"});
}

TEST(ControlBodies, Answer) {
  // The word is turned into a bool, "yes" to true and "no" to false. The ref is taken as it
  // stands, so even an empty one reads; whether it names an open question is not the reader's
  // concern.
  EXPECT_EQ(bodyOf(parseAnswerBody, R"({"ref":"r-0000abcd","answer":"yes"})"),
            (AnswerBody{Ref{"r-0000abcd"}, true}));
  EXPECT_EQ(bodyOf(parseAnswerBody, R"({"ref":"","answer":"no","x":1})"),
            (AnswerBody{Ref{""}, false}));
  // Writing turns the bool back into the word, so a JSON true or false does not appear in the
  // body.
  EXPECT_EQ(llm::writeJson(answerBodyToJson({Ref{"r-1"}, false})),
            R"({"answer":"no","ref":"r-1"})");
  // Only the two exact words count. A capital, a trailing space, the short form "y" and real JSON
  // booleans are all refused, so a client's near miss cannot be taken for consent.
  expectRefused(parseAnswerBody, {R"({"ref":"r","answer":"Yes"})", R"({"ref":"r","answer":"yes "})",
                                  R"({"ref":"r","answer":"y"})", R"({"ref":"r","answer":true})",
                                  R"({"ref":"r","answer":false})", R"({"ref":"r","answer":null})",
                                  R"({"ref":"r"})", R"({"answer":"yes"})",
                                  R"({"ref":null,"answer":"yes"})", R"({"ref":5,"answer":"yes"})"});
}

TEST(ControlBodies, Scope) {
  // A missing scope and a null scope both read as nullopt, which stands for removal. An empty
  // object is something else: it sets a scope with no rights and no policy. Mixing up the two
  // would delete a scope where an empty one was meant.
  const ScopeBody removal{"strict", std::nullopt};
  EXPECT_EQ(bodyOf(parseScopeBody, R"({"name":"strict"})"), removal);
  EXPECT_EQ(bodyOf(parseScopeBody, R"({"name":"strict","scope":null,"note":1})"), removal);
  const ScopeBody empty{"strict", Scope{}};
  EXPECT_EQ(bodyOf(parseScopeBody, R"({"name":"strict","scope":{}})"), empty);
  EXPECT_EQ(bodyOf(parseScopeBody, R"({"name":"strict","scope":{"rights":null,"policy":null}})"),
            empty);
  // The name may be empty, and a right given only by its tool, {"tool":"Read"}, reads as that tool
  // with Anywhere.
  const ScopeBody set{"", Scope{{llm::Power{llm::CliTool::ReadFiles, llm::Anywhere{}}}, "p"}};
  EXPECT_EQ(bodyOf(parseScopeBody, R"({"name":"","scope":{"rights":[{"tool":"Read"}],)"
                                   R"("policy":"p"}})"),
            set);
  for (const ScopeBody &body : {removal, empty, set})
    EXPECT_EQ(bodyOf(parseScopeBody, llm::writeJson(scopeBodyToJson(body))), body);
  // Unlike the allow body, which leaves out what has no value, a removal is written with an
  // explicit "scope":null.
  EXPECT_EQ(llm::writeJson(scopeBodyToJson(removal)), R"({"name":"strict","scope":null})");
  // The scope object is strict about unknown members while the body around it is not: "note"
  // beside "scope" is ignored, "note" inside it refuses the body.
  expectRefused(parseScopeBody, {R"({"name":"strict","scope":{"rights":[],"note":1}})",
                                 R"({"name":"strict","scope":"open"})", R"({"scope":{}})",
                                 R"({"name":null})", R"({"name":3})"});
}

TEST(ControlBodies, ScreenTest) {
  // All three members are optional, so {} is a complete body. The type is qualified because inside
  // a TEST the plain name TestBody finds the member function that gtest declares.
  EXPECT_EQ(bodyOf(parseTestBody, "{}"), control::TestBody{});
  EXPECT_EQ(bodyOf(parseTestBody, R"({"text":null,"ref":null,"scope":null})"), control::TestBody{});
  const control::TestBody full{"s", "r-1", ""};
  EXPECT_EQ(bodyOf(parseTestBody, R"({"scope":"s","ref":"r-1","text":""})"), full);
  EXPECT_EQ(bodyOf(parseTestBody, llm::writeJson(testBodyToJson(full))), full);
  // Optional does not mean loosely typed: a member that is present and not null must be a string.
  // The document null is refused too, since the body itself must be an object.
  expectRefused(parseTestBody,
                {R"({"text":5})", R"({"ref":true})", R"({"scope":[]})", R"({"text":{}})", "null"});
}

TEST(ControlBodies, AddBackends) {
  EXPECT_EQ(bodyOf(parseAddBody, R"({"backends":[],"note":1})"), AddBody{});
  // The same backend is given twice on purpose. The reader keeps both entries in order and does
  // not merge or refuse duplicates.
  const auto two = bodyOf(parseAddBody, R"({"backends":[{"label":"c","cli":"claude"},)"
                                        R"({"label":"c","cli":"claude"}]})");
  // ASSERT stops the test here, because the lines below dereference the result and index into the
  // list.
  ASSERT_TRUE(two);
  ASSERT_EQ(two->addBodyBackends.size(), 2u);
  EXPECT_EQ(two->addBodyBackends[0], two->addBodyBackends[1]);
  EXPECT_EQ(two->addBodyBackends[0].specLabel, BackendLabel{"c"});
  EXPECT_EQ(bodyOf(parseAddBody, llm::writeJson(addBodyToJson(*two))), two);
  // The list must be there, although it may be empty. Each entry is read strictly: an unknown
  // member, or a "url" beside "cli", refuses the whole body and not just that entry.
  expectRefused(parseAddBody, {"{}", R"({"backends":null})", R"({"backends":{}})",
                               R"({"backends":[{"label":"c","cli":"claude","note":1}]})",
                               R"({"backends":[{"label":"c","cli":"claude","url":"http://h"}]})",
                               R"({"backends":[7]})"});
}

TEST(ControlBodies, TheAnswerToABodyThatDoesNotRead) {
  // The function takes no argument, so the answer is the same whatever was wrong with the body and
  // does not repeat any of it.
  EXPECT_EQ(llm::writeJson(unreadableBodyJson()),
            R"({"error":"The request body is not one this route reads."})");
}

TEST(ControlPlanView, WritesAllFourAndReadsBack) {
  // A view with a power in its profile and two description lines, so that the nested parts show up
  // in both the JSON and the text form.
  const GrantPlanView view{"strict",
                           {"claude", 2, {llm::Power{llm::CliTool::ReadFiles, llm::Anywhere{}}}},
                           true,
                           {"claude, version 2", "can use: Read"}};
  const llm::Json json = grantPlanViewToJson(view);
  EXPECT_EQ(llm::writeJson(json),
            R"({"accepts":{"power":[{"tool":"Read"}],"profile":"claude","version":2},)"
            R"("description":["claude, version 2","can use: Read"],"needsAcceptance":true,)"
            R"("scope":"strict"})");
  EXPECT_EQ(*parseGrantPlanView(llm::JsonCursor(json)), view);
  // The counterpart with no powers and no lines: "power" disappears from the JSON, while the empty
  // description is still written as [].
  const GrantPlanView bare{"s", profileP, false, {}};
  EXPECT_EQ(llm::writeJson(grantPlanViewToJson(bare)),
            R"({"accepts":{"profile":"p","version":1},"description":[],"needsAcceptance":false,)"
            R"("scope":"s"})");
  EXPECT_EQ(bodyOf(parseGrantPlanView,
                   R"({"scope":"s","accepts":{"profile":"p","version":1},)"
                   R"("needsAcceptance":false,"description":[],"backend":"b"})"),
            bare);
  // needsAcceptance must be a JSON boolean and description a list, so "true" and "x" fail. As in
  // the allow body, an unknown member inside "accepts" is refused, whereas "backend" at the top
  // level was ignored above.
  expectRefused(parseGrantPlanView,
                {"[]", R"({"accepts":{"profile":"p","version":1}})",
                 R"({"scope":"s","accepts":{"profile":"p","version":1},"needsAcceptance":"true",)"
                 R"("description":[]})",
                 R"({"scope":"s","accepts":{"profile":"p","version":1},"needsAcceptance":true,)"
                 R"("description":"x"})",
                 R"({"scope":"s","accepts":{"profile":"p","version":1,"x":1},)"
                 R"("needsAcceptance":true,"description":[]})"});
  EXPECT_EQ(llm::show(view),
            R"(GrantPlanView {planViewScope = "strict", planViewAccepts = ProfileRef {refProfile )"
            R"(= "claude", refVersion = 2, refPower = [Power ReadFiles Anywhere]}, planViewNeeds )"
            R"(= True, planViewLines = ["claude, version 2","can use: Read"]})");
}

TEST(ControlStatus, WritesTheProtocolAndReadsWithoutIt) {
  EXPECT_EQ(llm::writeJson(statusToJson(Status{false, 0})),
            R"({"configured":false,"protocol":1,"sites":0})");
  // The overload taking a flag and a count writes the same shape as the one taking a Status,
  // including the protocol number, which is not a field of Status.
  EXPECT_EQ(llm::writeJson(statusToJson(true, 3)), R"({"configured":true,"protocol":1,"sites":3})");
  for (const Status status : {Status{false, 0}, Status{true, 12}})
    EXPECT_EQ(*parseStatus(llm::JsonCursor(statusToJson(status))), status);
  // The reader does not compare the protocol, so 2 passes. A count is accepted by its value and
  // not its spelling: 3.0 reads as 3, while 2.5 below is refused.
  EXPECT_EQ(bodyOf(parseStatus, R"({"configured":true,"sites":3.0,"protocol":2})"),
            (Status{true, 3}));
  expectRefused(parseStatus, {R"({"configured":true})", R"({"configured":true,"sites":2.5})",
                              R"({"configured":"true","sites":1})", R"({"sites":1})"});
  EXPECT_EQ(llm::show(Status{true, 2}), "Status {statusConfigured = True, statusSites = 2}");
}

TEST(ControlQuery, TheFirstItemOfTheNameCounts) {
  using Items = std::vector<QueryItem>;
  using Found = std::expected<std::optional<std::string>, InvalidQueryText>;
  // Names repeat on purpose. "a" first comes without a value, so its result is nullopt even though
  // "later" follows; "b" first comes with an empty value, so its result is "" and not "x".
  const Items items{{"a", std::nullopt}, {"a", "later"}, {"b", ""}, {"b", "x"}, {"c", "\xC3\xA9"}};
  EXPECT_EQ(queryParam("a", items), Found(std::optional<std::string>()));
  EXPECT_EQ(queryParam("b", items), Found(std::optional<std::string>("")));
  EXPECT_EQ(queryParam("c", items), Found(std::optional<std::string>("\xC3\xA9")));
  EXPECT_EQ(queryParam("d", items), Found(std::optional<std::string>()));
  // The error carries the name of the item and not its undecodable bytes, so it can be put into a
  // message.
  EXPECT_EQ(queryParam("e", Items{{"e", "\xFF"}, {"e", "ok"}}),
            Found(std::unexpected(InvalidQueryText{"e"})));
  // Only the first item is decoded: a bad later one is never looked at.
  EXPECT_EQ(queryParam("e", Items{{"e", "ok"}, {"e", "\xFF"}}),
            Found(std::optional<std::string>("ok")));
}

TEST(ControlQuery, StrictUtf8) {
  // Sequences of one to four bytes, with two at the edges: F4 8F BF BF is U+10FFFF, the highest
  // code point, and ED 9F BF is U+D7FF, the last one before the surrogates.
  for (std::string good : {"", "plain", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                           "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF"})
    EXPECT_TRUE(isStrictUtf8(good)) << good;
  // In order: a lone continuation byte, a cut-off sequence, two overlong forms, the surrogate
  // U+D800, U+110000 just past the end, a five-byte form, and a lead byte followed by an ordinary
  // character.
  for (std::string bad : {"\x80", "\xC3", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80",
                          "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\xC3\x28"})
    EXPECT_FALSE(isStrictUtf8(bad)) << bad;
}

TEST(ControlQuery, PowersAndLimits) {
  // Two levels of failure are kept apart. Text that is not UTF-8 fails the whole result, while
  // readable text that names no power gives a result whose powers member holds powerFromText's own
  // error.
  const auto read = queryPowers({{"with", "nonsense"}, {"with", std::nullopt}});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->powers.error(), llm::powerFromText("nonsense").error());
  // A "with" that has no value is skipped and other names are ignored, so the outcome is an empty
  // list and not an error.
  const auto none = queryPowers({{"with", std::nullopt}, {"other", "x"}});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->powers, std::vector<llm::Power>{});
  EXPECT_FALSE(queryPowers({{"with", "\xC0\xAF"}}).has_value());

  EXPECT_EQ(parseLimit("0"), 0);
  EXPECT_EQ(parseLimit("007"), 7);
  EXPECT_EQ(parseLimit("9223372036854775807"), INT64_MAX);
  // One more than INT64_MAX. A number too large is held at the maximum instead of being refused or
  // wrapping round, so a huge limit acts as no limit.
  EXPECT_EQ(parseLimit("9223372036854775808"), INT64_MAX);
  EXPECT_EQ(parseLimit("123456789012345678901234567890"), INT64_MAX);
  // Only ASCII digits are taken, with no sign, space or exponent. The last text is U+0663, a digit
  // in Unicode but not in ASCII.
  for (std::string bad : {"", "-1", "+1", " 1", "1 ", "1e3", "\xD9\xA3"})
    EXPECT_EQ(parseLimit(bad), std::nullopt) << bad;
}

TEST(ControlAnswers, LogSelectionAndTheEventsAnswer) {
  const UtcTime t = utcTime(2026, 3, 1, 9, 0, 0);
  const Origin a = origin("https://a.test");
  // The mix matters: two events of origin a with others between them, one event that has no
  // origin, and one of another site.
  const std::vector<Event> events{AccessRevoked{t, a, Lasting::ThisRun}, BackendsRefused{t, "no"},
                                  AccessBlocked{t, origin("https://b.test"), Lasting::ThisRun},
                                  AccessRefused{t, a, "again"}};
  // The limit keeps the newest events but leaves them in their old order: with 2 of 4, the third
  // and the fourth. The origin filter comes before the limit, as the case with limit 1 shows by
  // finding the last event of a.
  EXPECT_EQ(selectLogEvents(events, std::nullopt, 2, false),
            (std::vector<Event>{events[2], events[3]}));
  EXPECT_EQ(selectLogEvents(events, a, INT64_MAX, false),
            (std::vector<Event>{events[0], events[3]}));
  EXPECT_EQ(selectLogEvents(events, a, 0, false), std::vector<Event>{});
  EXPECT_EQ(selectLogEvents(events, a, 1, true), std::vector<Event>{eventWithoutText(events[3])});

  EXPECT_TRUE(isChangeRefusal(events[1]));
  EXPECT_FALSE(isChangeRefusal(events[3]));
  const std::string written = llm::writeJson(eventsAnswerToJson(events));
  EXPECT_EQ(written.substr(0, 11), "{\"events\":[");
  const auto back = llm::parseJson(written);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(parseEventsAnswer(llm::JsonCursor(*back)), events);
  // One event that cannot be read fails the whole answer; it is not dropped from the list.
  const auto newer =
      llm::parseJson(R"({"events":[{"v":2,"event":"x","at":"2026-03-01T09:00:00Z"}]})");
  ASSERT_TRUE(newer.has_value());
  EXPECT_FALSE(parseEventsAnswer(llm::JsonCursor(*newer)).has_value());

  // The arguments are before, then after, while the JSON lists "after" first because members are
  // sorted by name.
  EXPECT_EQ(llm::writeJson(compactionToJson(5, 3)), R"({"after":3,"before":5})");
  EXPECT_EQ(llm::writeJson(changesToJson({"a", "b"})), R"({"changes":["a","b"]})");
  EXPECT_EQ(llm::writeJson(errorJson("x\"y")), R"({"error":"x\"y"})");
}

TEST(ControlAnswers, StatusOfAState) {
  EXPECT_EQ(statusOf(State{}), (Status{false, 0}));
  State s;
  // A site known only through a change of this run is counted, even a blocked one and even with no
  // configuration loaded.
  s.stOverlay.push_back(Blocking{origin("https://b.test")});
  EXPECT_EQ(statusOf(s), (Status{false, 1}));
  Config c;
  // The saved site a and the overlay's site b are counted together, which makes 2.
  c.cfgSites = {Site{origin("https://a.test"), {}, false, std::nullopt}};
  s.stConfig = std::make_shared<const Config>(c);
  EXPECT_EQ(statusOf(s), (Status{true, 2}));
}

TEST(ControlAnswers, GrantPlanViewOfAPlan) {
  const llm::Profile profile{"files", 3, {llm::Power{llm::CliTool::ReadFiles, llm::Anywhere{}}}};
  const GrantPlan plan{BackendLabel{"claude"}, ScopeName{"reading"}, profile};
  // The view needs acceptance because the profile carries a power, and its lines are those of
  // profileLines. The plan's backend label has no place in it. The profile without powers below
  // needs no acceptance.
  EXPECT_EQ(grantPlanViewOf(plan),
            (GrantPlanView{"reading", llm::ProfileRef{"files", 3, profile.profilePower}, true,
                           llm::profileLines(profile)}));
  EXPECT_FALSE(
      grantPlanViewOf(GrantPlan{BackendLabel{"o"}, ScopeName{"s"}, llm::Profile{"server", 1, {}}})
          .planViewNeeds);
}

} // namespace
} // namespace gateway::control
