/*
 * Checks the event vocabulary: listing enum values, turning kinds into words and back, reading
 * time, origin and kind from an event, removing conversation text, comparing, ordering and showing
 * values as text. Several tests walk samples::allEvents(), so they cover an alternative only once
 * it has a sample there. The shown forms are compared literally, so a renamed field or a changed
 * default limit shows up here.
 */
#include "Gateway/Event.hpp"

#include "Event/Samples.hpp"

#include "DeathText.hpp"

#include <gtest/gtest.h>

#include <ranges>
#include <set>

namespace gateway {
namespace {

using samples::at;
using samples::origin;

// Collects at most n values from a listing, and fewer if it ends first. It is needed for listings
// that never end, where toVector() could not return.
template <class E> std::vector<E> take(const EnumListing<E> &listing, std::size_t n) {
  std::vector<E> out;
  for (E e : listing) {
    if (out.size() == n)
      break;
    out.push_back(e);
  }
  return out;
}

using gateway::testing::literal;

TEST(Build, ProgramBuildCarriesTheVersionAndTheDefaults) {
  // The same version text is written out in the text tests further down, so a new version has to
  // be entered there too.
  EXPECT_EQ(programVersion, "0.0.0.0");
  EXPECT_EQ(programBuild().buildProgram, "0.0.0.0");
  EXPECT_EQ(programBuild().buildDefaults, defaultLimits);
  // Tells the two sets of limits apart, so that a build carrying the maximum by mistake would be
  // noticed.
  EXPECT_NE(programBuild().buildDefaults, maximumLimits);
}

TEST(Enumeration, ListingsAndEdges) {
  using A = AskAnswer;
  EXPECT_EQ(allValues<A>(), (std::vector{A::AskAllowed, A::AskDenied, A::AskLapsed}));
  EXPECT_EQ(allValues<Speaker>(),
            (std::vector{Speaker::SystemSpeaker, Speaker::UserSpeaker, Speaker::AssistantSpeaker}));
  EXPECT_EQ(allValues<Lasting>(), (std::vector{Lasting::ThisRun, Lasting::Persisted}));
  // A start after the end gives an empty listing; it does not count backwards. Backward listings
  // need a second value that sets the step.
  EXPECT_TRUE(valuesFromTo(A::AskLapsed, A::AskAllowed).toVector().empty());
  EXPECT_EQ(valuesFromTo(Speaker::UserSpeaker, Speaker::UserSpeaker).toVector(),
            std::vector{Speaker::UserSpeaker});
  EXPECT_EQ(valuesFrom(Lasting::Persisted).toVector(), std::vector{Lasting::Persisted});

  // The first two values set the step, and the listing stops before it would pass its limit.
  // Without an explicit limit, a rising step runs to the last value and a falling one to the
  // first. From position 0 with step 2 and limit 1, only position 0 is listed. From 1 with step -1
  // and limit 2, the start is already beyond the limit, so nothing is. A step of 0 counts as
  // rising, so a limit below the start gives nothing as well.
  const std::vector<std::pair<EnumListing<A>, std::vector<A>>> stepped = {
      {valuesFromThen(A::AskAllowed, A::AskDenied), {A::AskAllowed, A::AskDenied, A::AskLapsed}},
      {valuesFromThen(A::AskAllowed, A::AskLapsed), {A::AskAllowed, A::AskLapsed}},
      {valuesFromThen(A::AskLapsed, A::AskDenied), {A::AskLapsed, A::AskDenied, A::AskAllowed}},
      {valuesFromThen(A::AskDenied, A::AskAllowed), {A::AskDenied, A::AskAllowed}},
      {valuesFromThenTo(A::AskAllowed, A::AskLapsed, A::AskDenied), {A::AskAllowed}},
      {valuesFromThenTo(A::AskLapsed, A::AskAllowed, A::AskAllowed), {A::AskLapsed, A::AskAllowed}},
      {valuesFromThenTo(A::AskDenied, A::AskAllowed, A::AskLapsed), {}},
      {valuesFromThenTo(A::AskDenied, A::AskDenied, A::AskAllowed), {}},
  };
  for (const auto &[listing, expected] : stepped)
    EXPECT_EQ(listing.toVector(), expected);

  // A step of 0 repeats without end: only what is taken is made.
  EXPECT_EQ(take(valuesFromThen(Lasting::ThisRun, Lasting::ThisRun), 1000),
            std::vector<Lasting>(1000, Lasting::ThisRun));
  // Here the limit lies above the start, so step 0 repeats the start for as long as the caller
  // asks.
  EXPECT_EQ(take(valuesFromThenTo(A::AskDenied, A::AskDenied, A::AskLapsed), 3),
            std::vector<A>(3, A::AskDenied));

  EXPECT_EQ(positionOf(Lasting::Persisted), 1);
  EXPECT_EQ(valueAt<Speaker>(0), Speaker::SystemSpeaker);
  // EXPECT_DEATH reads its second argument as a regular expression, in which the braces and
  // parentheses of these messages have a meaning of their own; literal() is there so that the text
  // is matched as written. Each call dies in a child process, so the test carries on after it.
  EXPECT_DEATH((void)nextValue(A::AskLapsed),
               literal("Enum.succ{AskAnswer}: tried to take `succ' of last tag in enumeration"));
  EXPECT_DEATH((void)previousValue(Speaker::SystemSpeaker),
               literal("Enum.pred{Speaker}: tried to take `pred' of first tag in enumeration"));
  EXPECT_DEATH((void)valueAt<Lasting>(-1),
               literal("Enum.toEnum{Lasting}: tag (-1) is outside of enumeration's range (0,1)"));
  EXPECT_DEATH((void)valueAt<Lasting>(2),
               literal("Enum.toEnum{Lasting}: tag (2) is outside of enumeration's range (0,1)"));
  // 29 and -1 are the nearest positions outside the range on either side. The range in the message
  // has to grow when a kind is added.
  EXPECT_DEATH((void)valueAt<Kind>(29),
               literal("Enum.toEnum{Kind}: tag (29) is outside of enumeration's range (0,28)"));
  EXPECT_DEATH((void)valueAt<Kind>(-1),
               literal("Enum.toEnum{Kind}: tag (-1) is outside of enumeration's range (0,28)"));
}

TEST(Kinds, WordsPositionsAndRulings) {
  const auto &kinds = allKinds();
  // 24 alternatives have one kind each, and RequestJudged has five, one for each ruling, which
  // makes 29.
  ASSERT_EQ(kinds.size(), 29u);
  // A set, so that two kinds sharing a word would leave fewer than 29 entries. Reading a word back
  // would then be ambiguous.
  std::set<std::string_view> words;
  for (Kind kind : kinds) {
    words.insert(kindWord(kind));
    EXPECT_EQ(kindFromWord(kindWord(kind)), kind);
  }
  EXPECT_EQ(words.size(), 29u);
  EXPECT_EQ(kindWord(Kind::KConfigLoaded), "config-loaded");
  EXPECT_EQ(kindWord(Kind::KConfigWriteFailed), "config-write-failed");
  EXPECT_EQ(kindWord(Kind::KAskAnswered), "ask-answered");
  EXPECT_EQ(kindWord(Kind::KUnscreened), "screen-unavailable");
  // Words are matched exactly: another case, a blank at either end, an empty text or a mere prefix
  // finds nothing.
  for (std::string_view word : {"Config-Loaded", "config-loaded ", " scope-set", "", "request"})
    EXPECT_EQ(kindFromWord(word), std::nullopt) << word;

  // kindsFrom(n) is the tail of the list from position n to the end, so the last position still
  // gives one kind.
  EXPECT_EQ(kindsFrom(0).size(), 29u);
  EXPECT_EQ(kindsFrom(28).size(), 1u);
  EXPECT_EQ(kindsFrom(28)[0], Kind::KUnscreened);
  // The kinds of a judged request start right after this one, at positions 24 to 28.
  EXPECT_EQ(positionOf(Kind::KAskAnswered), 23);
  EXPECT_EQ(nextValue(Kind::KAskAnswered), Kind::KScreened);
  EXPECT_EQ(previousValue(Kind::KAttemptRefused), Kind::KConfigWriteFailed);
  EXPECT_EQ(valueAt<Kind>(28), Kind::KUnscreened);
  EXPECT_EQ(valuesFrom(Kind::KFlagged).toVector(),
            (std::vector{Kind::KFlagged, Kind::KUnscreened}));
  // KScopeSet is at 14 and KScopeRefused at 16, so the step is 2 and the listing takes the even
  // positions up to 28. Inserting a kind in the middle changes this expectation.
  EXPECT_EQ(valuesFromThen(Kind::KScopeSet, Kind::KScopeRefused).toVector(),
            (std::vector{Kind::KScopeSet, Kind::KScopeRefused, Kind::KConfigWritten,
                         Kind::KAttemptRefused, Kind::KGatewayStarted, Kind::KScreened,
                         Kind::KAsked, Kind::KUnscreened}));
  // The step is negative here, and one more would fall below position 0, so two values are the
  // whole listing.
  EXPECT_EQ(valuesFromThen(Kind::KAccessGranted, Kind::KConfigLoaded).toVector(),
            (std::vector{Kind::KAccessGranted, Kind::KConfigLoaded}));

  // The pairs are checked in both directions. A kind that comes from no ruling, such as
  // KAskAnswered below, has no ruling to give back.
  const std::pair<Ruling, Kind> judged[] = {{Ruling::Allowed, Kind::KScreened},
                                            {Ruling::Warned, Kind::KWarned},
                                            {Ruling::Asked, Kind::KAsked},
                                            {Ruling::Unscreened, Kind::KUnscreened},
                                            {Ruling::Flagged, Kind::KFlagged}};
  for (const auto &[ruling, kind] : judged) {
    EXPECT_EQ(judgedKind(ruling), kind);
    EXPECT_EQ(kindRuling(kind), ruling);
  }
  EXPECT_EQ(kindWord(judgedKind(Ruling::Allowed)), "request-screened");
  EXPECT_EQ(kindWord(judgedKind(Ruling::Flagged)), "request-flagged");
  EXPECT_EQ(kindRuling(Kind::KAskAnswered), std::nullopt);

  // A bare name needs no parentheses even as an argument, and lists are shown with commas and no
  // blanks.
  EXPECT_EQ(llm::showArg(Kind::KAccessUnservable), "KAccessUnservable");
  EXPECT_EQ(llm::show(std::vector{Kind::KConfigLoaded, Kind::KUnscreened}),
            "[KConfigLoaded,KUnscreened]");
}

TEST(Accessors, TimeOriginAndKindOfEveryEvent) {
  const Origin site = origin("http://localhost:3000");
  std::set<Kind> kinds;
  for (const Event &event : samples::allEvents()) {
    kinds.insert(eventKind(event));
    // The text starts with the name of the alternative, so the prefix "Access" below picks out the
    // seven access events without naming each.
    const std::string name = eventText(event);
    const bool aboutSite = std::holds_alternative<RequestAdmitted>(event) ||
                           std::holds_alternative<RequestRefused>(event) ||
                           std::holds_alternative<RequestFinished>(event) ||
                           std::holds_alternative<RequestJudged>(event) ||
                           std::holds_alternative<AskAnswered>(event) || name.starts_with("Access");
    // Events about a site must give its origin and the others none. AttemptRefused is left out of
    // both branches, because its answer depends on the attempt it holds; the table after the loop
    // covers that.
    if (aboutSite) {
      EXPECT_EQ(eventOrigin(event), site) << name;
    } else if (!std::holds_alternative<AttemptRefused>(event)) {
      EXPECT_EQ(eventOrigin(event), std::nullopt) << name;
    }
    // Only the day is compared, since the samples differ in their seconds.
    EXPECT_EQ(eventAt(event).day, at(0).day);
  }
  // Proves that the samples reach every kind; a new kind without a sample fails here.
  EXPECT_EQ(kinds.size(), 29u);

  const std::pair<Attempt, std::optional<Origin>> attempts[] = {
      {FromOrigin{origin("https://a.example")}, origin("https://a.example")},
      {NoOrigin{}, std::nullopt},
      {BadHost{}, std::nullopt},
      {MalformedOrigin{}, std::nullopt},
      {AskedForNothing{site}, site}};
  for (const auto &[attempt, expected] : attempts)
    EXPECT_EQ(eventOrigin(AttemptRefused{at(1), attempt}), expected);
  // A summary has two times, and the first of them counts as the time of the event.
  EXPECT_EQ(eventAt(Summarized{at(7), at(9), EventClass::Usage, 2}), at(7));
}

TEST(Accessors, TurnsAndMessages) {
  // None of these carries a replay value, so turning each into a turn and back loses nothing, not
  // even an empty text or a carriage return.
  const llm::Message messages[] = {llm::System{"sys"}, llm::User{""},
                                   llm::Assistant{"a\r\n b", std::nullopt}};
  for (const auto &m : messages)
    EXPECT_EQ(turnMessage(turnFromMessage(m)), m);
  // A turn has room for a speaker and a text only, so the replay value is dropped and the message
  // built from the turn has none.
  const Turn t = turnFromMessage(llm::Assistant{"x", llm::Json("replay")});
  EXPECT_EQ(t, (Turn{Speaker::AssistantSpeaker, "x"}));
  EXPECT_EQ(turnMessage(t), llm::Message(llm::Assistant{"x", std::nullopt}));
  EXPECT_EQ(turnFromMessage(llm::User{"u"}), (Turn{Speaker::UserSpeaker, "u"}));
}

TEST(Stripping, OnlyTheTurnsOfAJudgedRequestLoseTheirText) {
  for (const Event &event : samples::allEvents()) {
    const Event stripped = eventWithoutText(event);
    // Stripping twice must give the same as stripping once, so a caller need not know whether an
    // event has been stripped before.
    EXPECT_EQ(eventWithoutText(stripped), stripped);
    const auto *judged = std::get_if<RequestJudged>(&event);
    if (!judged) {
      EXPECT_EQ(stripped, event);
      continue;
    }
    // std::get throws if stripping turned the event into another alternative, which fails the
    // test.
    const auto &s = std::get<RequestJudged>(stripped);
    EXPECT_EQ(s.at, judged->at);
    EXPECT_EQ(s.origin, judged->origin);
    EXPECT_EQ(s.backend, judged->backend);
    EXPECT_EQ(s.ruling, judged->ruling);
    EXPECT_EQ(s.screening.screeningRef, judged->screening.screeningRef);
    EXPECT_EQ(s.screening.screeningScope, judged->screening.screeningScope);
    EXPECT_EQ(s.screening.screeningPolicy, judged->screening.screeningPolicy);
    EXPECT_EQ(s.screening.screeningFindings, judged->screening.screeningFindings);
    // The turns stay, with their speakers and order, and only their texts become empty. The number
    // of turns can still be read from a stripped event.
    EXPECT_EQ(*s.screening.screeningConversation,
              (std::vector<Turn>{{Speaker::SystemSpeaker, ""},
                                 {Speaker::UserSpeaker, ""},
                                 {Speaker::AssistantSpeaker, ""}}));
  }
  EXPECT_TRUE(conversationWithoutText({}).empty());
}

TEST(Equality, StructuralAndExact) {
  const auto events = samples::allEvents();
  // Compares each sample with each sample, so an event has to equal itself and nothing else in the
  // list. Two identical samples would fail here.
  for (std::size_t i = 0; i < events.size(); ++i)
    for (std::size_t j = 0; j < events.size(); ++j)
      EXPECT_EQ(equalEvent(events[i], events[j]), i == j) << i << " " << j;
  const Origin site = origin("http://a.b");
  // One picosecond is enough to make two events differ.
  EXPECT_NE(Event(AccessLapsed{at(1), site}), Event(AccessLapsed{at(1, 1), site}));
  // Both hold the same three values, so only the alternative tells them apart.
  EXPECT_NE(Event(AccessRevoked{at(1), site, Lasting::ThisRun}),
            Event(AccessBlocked{at(1), site, Lasting::ThisRun}));
  EXPECT_NE(Event(ScopeRefused{at(1), ""}), Event(BackendsRefused{at(1), ""}));
  // A policy that is absent is not the same as one with an empty name.
  EXPECT_NE(Screening{}, (Screening{Ref{}, ScopeName{}, std::string(), {}, {}}));
}

TEST(Ordering, AttemptsThenOriginsAndRefsByUnsignedBytes) {
  const std::vector<Attempt> ascending = {FromOrigin{origin("http://a")},
                                          FromOrigin{origin("http://b")},
                                          NoOrigin{},
                                          BadHost{},
                                          MalformedOrigin{},
                                          AskedForNothing{origin("http://a")}};
  // The list is ascending, so comparing two entries must give the same result as comparing their
  // indexes, in both directions and for equal ones.
  for (std::size_t i = 0; i < ascending.size(); ++i)
    for (std::size_t j = 0; j < ascending.size(); ++j)
      EXPECT_TRUE(compareAttempt(ascending[i], ascending[j]) == (i <=> j)) << i << " " << j;

  // Refs compare byte by byte, not as a dictionary or as numbers would: Z is 90 and a is 97, a
  // prefix comes before the longer text, and 10 comes before 9 because 1 is below 9.
  EXPECT_TRUE(compareRef(Ref{"Z"}, Ref{"a"}) < 0);
  EXPECT_TRUE(compareRef(Ref{"a"}, Ref{"\xc3\xa9"}) < 0); // 0xC3 counts as 195, not negative
  EXPECT_TRUE(compareRef(Ref{"r-1"}, Ref{"r-10"}) < 0);
  EXPECT_TRUE(compareRef(Ref{"10"}, Ref{"9"}) < 0);
  EXPECT_TRUE(compareRef(Ref{"x"}, Ref{"x"}) == 0);

  // Equal in value but two objects, so only their addresses show which one came back. On a tie the
  // larger is the second argument and the smaller is the first, so taking both never yields the
  // same object twice.
  const Ref a{"same"}, b{"same"};
  EXPECT_EQ(&largerRef(a, b), &b);
  EXPECT_EQ(&smallerRef(a, b), &a);
  const Attempt x = NoOrigin{}, y = NoOrigin{};
  EXPECT_EQ(&largerAttempt(x, y), &y);
  EXPECT_EQ(&smallerAttempt(x, y), &x);
}

TEST(TextForms, SmallValues) {
  const std::pair<std::string, std::string> cases[] = {
      {llm::showArg(Attempt(NoOrigin{})), "NoOrigin"},
      {llm::showArg(Outcome(Answered{})), "Answered"},
      {llm::showArg(Writability(Writable{})), "Writable"},
      {llm::showArg(Source(BuiltIn{})), "BuiltIn"},
      {llm::showArg(AskAnswer::AskLapsed), "AskLapsed"},
      {llm::show(Outcome(Failed{"timed-out"})), "Failed \"timed-out\""},
      {llm::showArg(Outcome(Failed{"timed-out"})), "(Failed \"timed-out\")"},
      {llm::show(Writability(Unwritable{""})), "Unwritable \"\""},
      {llm::showArg(Attempt(FromOrigin{origin("http://a.b")})),
       "(FromOrigin (Origin \"http://a.b\"))"},
      {llm::show(Turn{Speaker::UserSpeaker, "q\"\\\n\t"}), "Turn UserSpeaker \"q\\\"\\\\\\n\\t\""},
      {llm::showArg(Turn{Speaker::UserSpeaker, "x"}), "(Turn UserSpeaker \"x\")"},
      {llm::showArg(Ref{"r-1"}), "(Ref \"r-1\")"},
      {llm::show(Ref{"\x0eH\x0eI"}), "Ref \"\\SO\\&H\\SOI\""},
      {llm::show(Ref{"\xc3\x88"
                     "5\xc3\x88x"}),
       "Ref \"\\200\\&5\\200x\""},
      {llm::show(Source(FromFile{"C:\\x"})), "FromFile \"C:\\\\x\""},
      {llm::show(std::vector<Lasting>{}), "[]"},
      {llm::show(std::vector{Lasting::ThisRun, Lasting::Persisted}), "[ThisRun,Persisted]"},
      {llm::show(programBuild()),
       "Build {buildProgram = \"0.0.0.0\", buildDefaults = Limits {askTtl = 120s, pendingTtl = "
       "900s, maxPending = 5, maxBody = 4194304, screenLimit = 32000, screenTimeout = 15s, "
       "discoveryTimeout = 5s, logLines = 50}}"},
  };
  for (const auto &[shown, expected] : cases)
    EXPECT_EQ(shown, expected);
  // Only the start is compared. The ref is shown with its type name, the scope name as a bare
  // text, and a missing policy as Nothing.
  const std::string s = llm::show(samples::screening(std::nullopt));
  EXPECT_TRUE(s.starts_with("Screening {screeningRef = Ref \"r-0a1b\", screeningScope = "
                            "\"strict\", screeningPolicy = Nothing, screeningConversation = "
                            "[Turn SystemSpeaker \"Be brief.\",Turn UserSpeaker "))
      << s;
  EXPECT_NE(llm::show(samples::screening()).find("screeningPolicy = Just \"strict-policy\","),
            std::string::npos);
}

TEST(TextForms, Events) {
  const Origin o = origin("http://localhost:3000");
  const Event revoked = AccessRevoked{utcTime(2026, 3, 1, 9, 5, 7), o, Lasting::ThisRun};
  const std::string plain =
      "AccessRevoked 2026-03-01 09:05:07 UTC (Origin \"http://localhost:3000\") ThisRun";
  EXPECT_EQ(eventText(revoked), plain);
  // The first argument is a precedence: above 10 the event is put in parentheses, at 10 or below
  // it is not.
  EXPECT_EQ(showEvent(11, revoked), "(" + plain + ")");
  EXPECT_EQ(showEvent(100, revoked), "(" + plain + ")");
  EXPECT_EQ(showEvent(10, revoked), plain);
  EXPECT_EQ(showEvent(-5, revoked), plain);

  // Event fields are shown as arguments, so a negative number and a value with arguments get
  // parentheses. The time keeps the shortened fraction, as 50'000'000'000 gives .05, and the year
  // is filled up to four digits. The é becomes \233, its code point and not its two bytes, and \&
  // parts it from the digit 1.
  const std::pair<Event, std::string> cases[] = {
      {RequestFinished{utcTime(2026, 3, 1, 9, 5, 7, 250'000'000'000), o, BackendLabel{"c"},
                       Failed{"k"}, 120, 0, -1},
       "RequestFinished 2026-03-01 09:05:07.25 UTC (Origin \"http://localhost:3000\") \"c\" "
       "(Failed \"k\") 120 0 (-1)"},
      {AccessLapsed{utcTime(2026, 3, 1, 9, 5, 7, 50'000'000'000), o},
       "AccessLapsed 2026-03-01 09:05:07.05 UTC (Origin \"http://localhost:3000\")"},
      {AccessLapsed{utcTime(999, 3, 1, 9, 5, 7, 100'000'000), o},
       "AccessLapsed 0999-03-01 09:05:07.0001 UTC (Origin \"http://localhost:3000\")"},
      {AttemptRefused{utcTime(2026, 1, 2, 3, 4, 5), AskedForNothing{o}},
       "AttemptRefused 2026-01-02 03:04:05 UTC (AskedForNothing (Origin "
       "\"http://localhost:3000\"))"},
      {ConfigRejected{utcTime(2026, 1, 2, 3, 4, 5), BuiltIn{},
                      "caf\xc3\xa9"
                      "1"},
       "ConfigRejected 2026-01-02 03:04:05 UTC BuiltIn \"caf\\233\\&1\""},
      {ConfigProbed{utcTime(2026, 1, 2, 3, 4, 5), "C:\\a", Unwritable{"ro"}},
       "ConfigProbed 2026-01-02 03:04:05 UTC \"C:\\\\a\" (Unwritable \"ro\")"},
      {Summarized{utcTime(2026, 1, 2, 3, 4, 5), utcTime(2026, 1, 2, 4, 0, 0), EventClass::Usage,
                  -3},
       "Summarized 2026-01-02 03:04:05 UTC 2026-01-02 04:00:00 UTC Usage (-3)"},
      {GatewayStarted{utcTime(2026, 1, 2, 3, 4, 5), std::nullopt},
       "GatewayStarted 2026-01-02 03:04:05 UTC Nothing"},
      {AccessRequested{utcTime(2026, 1, 2, 3, 4, 5),
                       o,
                       {BackendLabel{"a"}},
                       {samples::readAnywhere(), samples::writeInWorkdir()}},
       "AccessRequested 2026-01-02 03:04:05 UTC (Origin \"http://localhost:3000\") [\"a\"] "
       "[Power ReadFiles Anywhere,Power WriteFiles (Within [Path FromWorkdir []])]"},
      {AskAnswered{utcTime(2026, 1, 2, 3, 4, 5), o, Ref{"r-1"}, AskAnswer::AskDenied},
       "AskAnswered 2026-01-02 03:04:05 UTC (Origin \"http://localhost:3000\") (Ref \"r-1\") "
       "AskDenied"},
  };
  for (const auto &[event, expected] : cases)
    EXPECT_EQ(eventText(event), expected);

  const std::string started =
      eventText(GatewayStarted{utcTime(2026, 1, 2, 3, 4, 5), programBuild()});
  EXPECT_TRUE(started.starts_with("GatewayStarted 2026-01-02 03:04:05 UTC (Just (Build "
                                  "{buildProgram = \"0.0.0.0\", buildDefaults = Limits {"))
      << started;
  // The two braces close Limits and Build, and the two parentheses close Build and Just.
  EXPECT_TRUE(started.ends_with("logLines = 50}}))")) << started;

  const std::vector<Event> two = {revoked, revoked};
  // Events in a list stand without parentheses, whatever their fields, and an empty list is a bare
  // pair of brackets.
  EXPECT_EQ(showEventList({}), "[]");
  EXPECT_EQ(showEventList(two), "[" + plain + "," + plain + "]");
  for (const Event &event : samples::allEvents())
    EXPECT_TRUE(showEvent(11, event).starts_with("(")) << eventText(event);
}

} // namespace
} // namespace gateway
