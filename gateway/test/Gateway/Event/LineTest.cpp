/*
 * Holds the text form of the gateway's event log to exact bytes and exact sentences. Events go out
 * through encodeEvent or encodeLines and come back through readLog, parseEvents or decodeLogLine,
 * and must compare equal to what went in. The quicker ways (the direct writer, lines that borrow
 * texts, the site found from a line's keys, long lines read from their bytes) are each compared
 * with a slower way that goes through a JSON tree or the full decoder. The sample events and times
 * come from the samples helpers, so the expected strings here have to change together with them.
 */
#include "Gateway/Event/Line.hpp"

#include "Samples.hpp"

#include "Json/Read.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace gateway {
namespace {

using samples::at;

// The expected lines spell this address out again as literal text, so a change here alone makes
// them fail.
const std::string site = "http://localhost:3000";

// Reads one line as a log named "h" and gives back the refusal. A line that was accepted gives
// "(read)", which matches none of the expected sentences, so a wrongly accepted line shows up as a
// plain mismatch.
std::string lineProblem(std::string_view line) {
  auto events = readLog("h", std::string(line) + "\n");
  return events ? "(read)" : events.error();
}

// Passes the line as the whole log with no newline added, so its callers also rely on a last line
// without a newline being read.
Event readOne(std::string_view line) {
  auto events = readLog("h", line);
  EXPECT_TRUE(events.has_value()) << line << ": " << (events ? "" : events.error());
  if (!events || events->size() != 1)
    return GatewayStarted{};
  return events->front();
}

// Fixes the written form: members sorted by key, no spaces, and absent optional values left out
// instead of written as null. A start without a build has only "at", "event" and "v"; one with a
// build adds "defaults" and "program".
TEST(EventLine, ExactBytes) {
  const Origin o = samples::origin(site);
  // A profile's powers are written under "power" only when there are some: this one gives a
  // "power" list of two inside the grant's "accepts", while the admitted request's profile with no
  // powers gives just "profile" and "version".
  const llm::ProfileRef runs{
      "claude-restricted", 3, {samples::readAnywhere(), samples::writeInWorkdir()}};
  const std::pair<Event, std::string> cases[] = {
      {GatewayStarted{at(25), std::nullopt},
       R"({"at":"2026-03-01T09:05:25Z","event":"gateway-started","v":1})"},
      {GatewayStarted{at(24), programBuild()},
       R"({"at":"2026-03-01T09:05:24Z","defaults":{"askSeconds":120,"discoverySeconds":5,)"
       R"("logLines":50,"maxBodyBytes":4194304,"maxPending":5,"pendingSeconds":900,)"
       R"("screenCharacters":32000,"screenSeconds":15},"event":"gateway-started",)"
       R"("program":"0.0.0.0","v":1})"},
      {AccessLapsed{at(11), o},
       R"({"at":"2026-03-01T09:05:11Z","event":"access-lapsed","origin":"http://localhost:3000","v":1})"},
      {ScopeRefused{at(16), "no scope"},
       R"({"at":"2026-03-01T09:05:16Z","event":"scope-refused","v":1,"why":"no scope"})"},
      {ScopeRemoved{at(15), ScopeName{"wide"}},
       R"({"at":"2026-03-01T09:05:15Z","event":"scope-removed","name":"wide","v":1})"},
      {ScopeSet{at(14), ScopeName{"none"}, Scope{}},
       R"({"at":"2026-03-01T09:05:14Z","event":"scope-set","name":"none","scope":{},"v":1})"},
      {RequestRefused{at(3), o, BackendLabel{"codex"}, Refusal::NeedsAcceptance},
       R"({"at":"2026-03-01T09:05:03Z","backend":"codex","event":"request-refused",)"
       R"("origin":"http://localhost:3000","reason":"needs-acceptance","v":1})"},
      {RequestAdmitted{at(2), o, BackendLabel{"claude"}, ScopeName{"strict"},
                       llm::ProfileRef{"server", 1, {}}},
       R"({"at":"2026-03-01T09:05:02Z","backend":"claude","event":"request-admitted",)"
       R"("origin":"http://localhost:3000","runs":{"profile":"server","version":1},)"
       R"("scope":"strict","v":1})"},
      {RequestFinished{at(4, 250'000'000'000), o, BackendLabel{"claude"}, Failed{"timed-out"}, 120,
                       0, -1},
       R"({"answered":0,"asked":120,"at":"2026-03-01T09:05:04.25Z","backend":"claude",)"
       R"("event":"request-finished","kind":"timed-out","millis":-1,)"
       R"("origin":"http://localhost:3000","outcome":"failed","v":1})"},
      {RequestFinished{at(4), o, BackendLabel{"claude"}, Answered{}, 5, 7, 1200},
       R"({"answered":7,"asked":5,"at":"2026-03-01T09:05:04Z","backend":"claude",)"
       R"("event":"request-finished","millis":1200,"origin":"http://localhost:3000",)"
       R"("outcome":"answered","v":1})"},
      {ConfigProbed{at(17), "/etc/x.json", Unwritable{"the file is read-only"}},
       R"({"at":"2026-03-01T09:05:17Z","event":"config-probed","path":"/etc/x.json","v":1,)"
       R"("why":"the file is read-only","writable":false})"},
      {ConfigProbed{at(17), "/x", Writable{}},
       R"({"at":"2026-03-01T09:05:17Z","event":"config-probed","path":"/x","v":1,"writable":true})"},
      {AskAnswered{at(21), o, Ref{"r-0a1b"}, AskAnswer::AskLapsed},
       R"({"answer":"lapsed","at":"2026-03-01T09:05:21Z","event":"ask-answered",)"
       R"("origin":"http://localhost:3000","ref":"r-0a1b","v":1})"},
      {AttemptRefused{at(22), AskedForNothing{o}},
       R"({"at":"2026-03-01T09:05:22Z","attempt":{"kind":"asked-for-nothing",)"
       R"("origin":"http://localhost:3000"},"event":"attempt-refused","v":1})"},
      {Summarized{at(23), at(59, 1), EventClass::Refusals, 0},
       R"({"at":"2026-03-01T09:05:23Z","class":"refusals","count":0,"event":"summarized",)"
       R"("to":"2026-03-01T09:05:59.000000000001Z","v":1})"},
      {AccessRequested{at(9), o, {}, {}},
       R"({"at":"2026-03-01T09:05:09Z","backends":[],"event":"access-requested",)"
       R"("origin":"http://localhost:3000","powers":[],"v":1})"},
      {AccessGranted{at(5), o, Grant{BackendLabel{"claude"}, ScopeName{"strict"}, runs, "p"},
                     Lasting::Persisted},
       R"({"at":"2026-03-01T09:05:05Z","event":"access-granted","grant":{"accepts":{"power":)"
       R"([{"tool":"Read"},{"in":["workdir"],"tool":"Write"}],"profile":"claude-restricted",)"
       R"("version":3},"backend":"claude","policy":"p","scope":"strict"},"lasting":"persisted",)"
       R"("origin":"http://localhost:3000","v":1})"},
      {ConfigLoaded{at(0), FromFile{"C:\\cfg\\\"x\".json"}, samples::smallConfig()},
       R"({"at":"2026-03-01T09:05:00Z","config":{"backends":[{"cli":"claude","label":"claude"}],)"
       R"("port":8123,"scopes":{"strict":{"rights":[{"tool":"Read"}]}},"sites":[{"grants":)"
       R"([{"backend":"claude","scope":"strict"}],"origin":"http://localhost:3000"}],)"
       R"("version":1},"event":"config-loaded","source":{"file":"C:\\cfg\\\"x\".json"},"v":1})"},
      {ConfigRejected{at(1), BuiltIn{}, "line\r\nbreak \x08\x0c/\x7f"},
       "{\"at\":\"2026-03-01T09:05:01Z\",\"event\":\"config-rejected\",\"source\":\"built-in\","
       "\"v\":1,\"why\":\"line\\r\\nbreak \\u0008\\u000c/\x7f\"}"},
      {RequestJudged{at(20), o, BackendLabel{"claude"}, Ruling::Flagged, samples::screening()},
       "{\"at\":\"2026-03-01T09:05:20Z\",\"backend\":\"claude\",\"conversation\":[{\"content\":"
       "\"Be brief.\",\"role\":\"system\"},{\"content\":\"Hi \\\"you\\\"\\n\\tthere "
       "\xc3\xa9\\u001b\",\"role\":\"user\"},{\"content\":\"\",\"role\":\"assistant\"}],"
       "\"event\":\"request-flagged\",\"findings\":{\"failed\":[{\"kind\":\"timed-out\","
       "\"screener\":\"guard\"}],\"scores\":[{\"category\":\"insult\",\"score\":5.0e-2,"
       "\"screener\":\"words\"}]},\"origin\":\"http://localhost:3000\",\"policy\":"
       "\"strict-policy\",\"ref\":\"r-0a1b\",\"scope\":\"strict\",\"v\":1}"},
  };
  // Each pair is checked both ways: the event must give these bytes, and the bytes must give back
  // an equal event, so a field that is written but not read, or the reverse, fails here.
  for (const auto &[event, line] : cases) {
    EXPECT_EQ(encodeEvent(event), line);
    EXPECT_EQ(readOne(line), event) << line;
  }
  // A ruling has no key of its own in the line; it chooses the event's word. Ruling::Warned, for
  // example, is written as "event":"request-warned", so each word has to be different for the
  // ruling to survive a reading.
  const std::pair<Ruling, std::string> words[] = {{Ruling::Allowed, "request-screened"},
                                                  {Ruling::Warned, "request-warned"},
                                                  {Ruling::Asked, "request-asked"},
                                                  {Ruling::Unscreened, "screen-unavailable"},
                                                  {Ruling::Flagged, "request-flagged"}};
  for (const auto &[ruling, word] : words) {
    const Event judged =
        RequestJudged{at(20), o, BackendLabel{"c"}, ruling, samples::screening(std::nullopt)};
    const std::string line = encodeEvent(judged);
    // eventToJson with writeJson builds the line by way of a JSON tree and is the measure for
    // encodeEvent, which must agree with it byte for byte.
    EXPECT_EQ(line, llm::writeJson(eventToJson(judged)));
    EXPECT_NE(line.find("\"event\":\"" + word + "\""), std::string::npos);
    // A screening without a policy has no "policy" key at all. The search covers the whole line,
    // so the sample's conversation and findings must not contain that word either.
    EXPECT_EQ(line.find("policy"), std::string::npos);
  }
  // No turns and no findings, as most questions are recorded.
  const Event bare = RequestJudged{at(20), o, BackendLabel{"c"}, Ruling::Allowed,
                                   Screening{Ref{"r-1"}, ScopeName{"s"}, "p", {}, {}}};
  EXPECT_EQ(encodeEvent(bare), llm::writeJson(eventToJson(bare)));
}

// A question's lines have a writer of their own, which copies texts a word at a time: texts
// of every length around a word's, with a byte to escape at each place or none, and texts
// longer than the room made ahead, come out as the compact writer writes them.
TEST(EventLine, QuestionLinesEscapeAsTheCompactWriter) {
  const Origin o = samples::origin(site);
  // The first text has bytes that look special but need no escape: two UTF-8 bytes, \x7f, a space
  // and a tilde. The two long ones differ only in a last quote, which has to be noticed after 3000
  // plain bytes.
  std::vector<std::string> texts{"\xc3\xa9\x7f ~", std::string(3000, 'a'),
                                 std::string(3000, 'a') + "\""};
  // For words of eight bytes, lengths up to 20 cover less than a word, exactly one, exactly two,
  // and two with a tail of four. With five bytes tried at each of the 0 + 1 + ... + 20 = 210
  // places, this adds 21 plain texts and 1050 others.
  for (std::size_t n = 0; n <= 20; ++n) {
    texts.emplace_back(n, 'a');
    for (std::size_t i = 0; i < n; ++i)
      for (const char c : {'"', '\\', '\x1f', '\n', '\0'}) {
        std::string text(n, 'a');
        // Setting the byte by index keeps '\0' as an ordinary byte inside the string. '\x1f' is
        // the highest control byte below the space, so together they try both ends of the range
        // that JSON requires to be escaped.
        text[i] = c;
        texts.push_back(std::move(text));
      }
  }
  for (const std::string &t : texts) {
    // The same text is put in as label, scope, profile, ref, policy, turn and failure kind, so the
    // escaping is tried in each of these fields and not just in the conversation.
    const Event events[] = {
        RequestAdmitted{at(2), o, BackendLabel{t}, ScopeName{t}, llm::ProfileRef{t, 1, {}}},
        RequestJudged{at(20), o, BackendLabel{t}, Ruling::Allowed,
                      Screening{Ref{t}, ScopeName{t}, t, {Turn{Speaker::UserSpeaker, t}}, {}}},
        RequestFinished{at(4, 1000), o, BackendLabel{t}, Failed{t}, 1, 2, 3},
    };
    for (const Event &event : events)
      EXPECT_EQ(encodeEvent(event), llm::writeJson(eventToJson(event))) << llm::quotedText(t);
  }
}

// The lines that borrow a large question's texts are the lines, byte for byte: a text is
// borrowed only when it is large and needs no escape, at most so many to the lines, and each
// borrowed text is the event's own, not a copy.
TEST(EventLine, LinesBorrowingLargeTextsAreTheLines) {
  const Origin o = samples::origin(site);
  // Exactly the smallest length that is borrowed; the text called small below is one byte shorter
  // and has to be copied.
  const std::string large(borrowedTextBytes, 'a');
  // Builds an allowed question with one user turn for each text. The texts are taken by value and
  // moved into the turns, so each event owns its own characters, which the pointer check further
  // down depends on.
  const auto judged = [&](std::vector<std::string> texts) {
    std::vector<Turn> turns;
    for (std::string &text : texts)
      turns.push_back(Turn{Speaker::UserSpeaker, std::move(text)});
    return RequestJudged{
        at(20), o, BackendLabel{"local"}, Ruling::Allowed,
        Screening{Ref{"r"}, ScopeName{"strict"}, std::nullopt, std::move(turns), {}}};
  };
  const std::string small(borrowedTextBytes - 1, 'a');
  // All three stay as long as the large text, so only their content decides. The quote and the
  // newline need an escape and rule out borrowing; the newline is the very last byte, so a scan
  // that stops early would miss it. The two bytes \xc3\xa9 replace two others and need no escape,
  // so that text is still borrowed. The offsets 100 and 4096 require borrowedTextBytes to be
  // larger than they are.
  std::string quoted = large, control = large, unicode = large;
  quoted[100] = '"';
  control[borrowedTextBytes - 1] = '\n';
  unicode.replace(4096, 2, "\xc3\xa9");
  struct Case {
    std::vector<Event> events;
    std::size_t borrowed;
  };
  // In the third case "hi" is too short, which leaves the unicode text and two large ones, so 3.
  // The fourth offers two texts more than mostBorrowed, and those two must be copied into the
  // bytes like small ones. The first puts events without turns before and after the question, so
  // the borrowed text's position is not simply that of a first line.
  const std::vector<Case> cases{
      {{GatewayStarted{at(1), {}}, judged({large}), GatewayStarted{at(2), {}}}, 1},
      {{judged({small, quoted, control})}, 0},
      {{judged({unicode, "hi", large}), judged({large})}, 3},
      {{judged(std::vector<std::string>(mostBorrowed + 2, large))}, mostBorrowed},
      {{GatewayStarted{at(1), {}}}, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const EncodedLines lines = encodeLinesBorrowing(cases[i].events);
    EXPECT_EQ(lines.whole(), encodeLines(cases[i].events)) << i;
    // size() has to count the borrowed texts too, not just the bytes held, since it must equal the
    // length of the joined lines.
    EXPECT_EQ(lines.size(), lines.whole().size()) << i;
    ASSERT_EQ(lines.borrowed.size(), cases[i].borrowed) << i;
    // Collects where each turn's characters lie in the events. A borrowed text whose data pointer
    // is among them was not copied, which also means the events must outlive the EncodedLines made
    // from them.
    std::vector<const char *> own;
    for (const Event &event : cases[i].events)
      if (const auto *judgedEvent = std::get_if<RequestJudged>(&event))
        for (const Turn &turn : *judgedEvent->screening.screeningConversation)
          own.push_back(turn.turnContent.data());
    for (const BorrowedText &text : lines.borrowed) {
      // The held bytes have an empty pair of quotes where a borrowed text belongs, and text.at is
      // the position of the closing one: whole() puts the text in just before it.
      EXPECT_EQ(lines.bytes[text.at - 1], '"');
      EXPECT_EQ(lines.bytes[text.at], '"');
      EXPECT_NE(std::ranges::find(own, text.text.data()), own.end()) << i;
    }
  }
  // Lines put behind others keep their texts in place.
  EncodedLines both = encodeLinesBorrowing(cases[0].events);
  // Appending has to move the positions of the added texts on by the bytes already held, or they
  // would be put into the wrong lines. Case 0 brings one borrowed text and case 2 three, hence 4
  // below.
  both.append(encodeLinesBorrowing(cases[2].events));
  EXPECT_EQ(both.whole(), encodeLines(cases[0].events) + encodeLines(cases[2].events));
  EXPECT_EQ(both.borrowed.size(), 4u);
}

TEST(EventLine, EveryEventReadsBackEqual) {
  const auto events = samples::allEvents();
  const std::string bytes = encodeLines(events);
  // One newline for each event and none inside a line, since a newline within a text is written as
  // an escape. The reader depends on this, because it splits the log at newlines before it parses
  // any JSON.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), static_cast<long>(events.size()));
  EXPECT_EQ(bytes.find('\r'), std::string::npos);
  std::string oneByOne;
  for (const Event &event : events) {
    EXPECT_EQ(encodeEvent(event), llm::writeJson(eventToJson(event)));
    oneByOne += encodeEvent(event) + "\n";
  }
  // Encoding many events at once must give the same as encoding each alone and ending it with a
  // newline, so nothing may carry over from one line to the next.
  EXPECT_EQ(bytes, oneByOne);
  auto read = readLog("h", bytes);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, events);
  // The array form reads back the same.
  const llm::Json array = eventsToJson(events);
  auto fromArray = parseEvents(llm::JsonCursor(array));
  ASSERT_TRUE(fromArray.has_value()) << fromArray.error().text();
  EXPECT_EQ(*fromArray, events);
  EXPECT_EQ(llm::writeJson(eventsToJson({})), "[]");
  // The array holds the same objects as the lines do, with commas between them in place of
  // newlines.
  EXPECT_EQ(llm::writeJson(eventsToJson({events[1], events[2]})),
            "[" + encodeEvent(events[1]) + "," + encodeEvent(events[2]) + "]");
}

// The line's members written last key first: a line of another writer.
std::string keysReversed(const Event &event) {
  const llm::Json json = eventToJson(event);
  const llm::JsonObject &members = *json.asObject();
  std::string out = "{";
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    // Anything longer than the opening brace means a member is already there, so a comma goes
    // before the next one.
    if (out.size() > 1)
      out += ',';
    llm::writeJsonString(out, it->first);
    out += ':';
    // Only the top-level members change order; a nested object or array is written in its usual
    // order.
    llm::writeJson(out, it->second);
  }
  return out + "}";
}

// The answer has two layers. An empty outer value means the line's site could not be settled and
// the decoder has to read it; a full outer value with an empty inner one means the line is known
// to have no site. Mixing these up would either drop a site or make needless work.
TEST(EventLine, TheSiteOfALineFromItsKeys) {
  using Found = std::optional<std::optional<Origin>>;
  const Origin o = samples::origin(site);
  std::vector<Event> events = samples::allEvents();
  // A conversation that names another site where a reader of bytes might take it for the key.
  Screening s = samples::screening();
  std::vector<Turn> conversation = *s.screeningConversation;
  conversation.push_back(
      Turn{Speaker::UserSpeaker, R"(say "origin":"http://other.test", "event":"access-lapsed")"});
  s.screeningConversation = std::move(conversation);
  // With sorted keys "conversation" comes before "event" and "origin", so a scan meets the
  // misleading text before the real keys; with the keys reversed it meets it after them.
  events.push_back(RequestJudged{at(30), o, BackendLabel{"c"}, Ruling::Asked, s});
  for (const Event &event : events) {
    SCOPED_TRACE(encodeEvent(event));
    // In the sorted order a line's kind is known before its "origin" is reached; in the reversed
    // order the origin comes first. Both must give the same answer, so the search may not depend
    // on the writer's order.
    for (const std::string &line : {encodeEvent(event), keysReversed(event)}) {
      const auto found = lineOrigin(line);
      // Only a site that lies deeper than the top-level keys is left to the decoder.
      if (std::holds_alternative<AttemptRefused>(event))
        EXPECT_FALSE(found.has_value());
      else
        EXPECT_EQ(found, Found(eventOrigin(event))) << line;
    }
  }
  // Unsure, for the decoder to read: the first of two kinds, or a site, counts; an escaped site
  // reads as its text; a site in another form, a line cut short or no line at all say nothing.
  const std::string lapsed = R"({"at":"2026-03-01T09:05:01Z","event":"access-lapsed",)";
  EXPECT_EQ(lineOrigin(lapsed + R"("origin":"https:\/\/b.test","v":1})"),
            Found(samples::origin("https://b.test")));
  EXPECT_EQ(lineOrigin(lapsed + R"("origin":"https://b.test","origin":"https://c.test","v":1})"),
            Found(samples::origin("https://b.test")));
  // This kind of event has no site, so the "origin" key is passed over and the answer is a
  // definite none, not an unsure one.
  EXPECT_EQ(lineOrigin(R"({"event":"config-written","origin":"https://b.test","path":"/x","v":1})"),
            Found(std::optional<Origin>()));
  // An unknown kind belongs here as well, since whether its "origin" means anything cannot be
  // known, and so does a raw control byte inside a text, which JSON does not allow.
  for (const std::string &unsure :
       {lapsed + R"("origin":{"scheme":"https"},"v":1})", lapsed + R"("origin":"not a site"})",
        lapsed + R"("v":1})", lapsed + R"("origin")", std::string(R"({"event":"newer","v":1})"),
        std::string("{\"at\":\"x\",\"conversation\":[{\"content\":\"a\x01\"}],\"event\":\"access-"
                    "lapsed\"}"),
        std::string("[1]"), std::string()})
    EXPECT_FALSE(lineOrigin(unsure).has_value()) << unsure;
}

TEST(EventLine, ReadsLeniently) {
  const Origin o = samples::origin(site);
  // Numbers count by value: 1.0 and 1e0 are version 1, 12.0 is 12 and 1e1 is 10. Times may have a
  // space for the T, leave out the seconds or carry an offset: 10:05:11+01:00 is 09:05:11Z. An
  // origin is trimmed and its case folded. Keys that do not belong to the event, such as "note",
  // or "kind" on an answered request, are ignored, and a null "program" and "defaults" count as
  // absent.
  const std::pair<std::string, Event> cases[] = {
      {R"({"v":1.0,"event":"access-lapsed","at":"2026-03-01 09:05Z","origin":" HTTP://LocalHost:3000","note":1})",
       AccessLapsed{utcTime(2026, 3, 1, 9, 5, 0), o}},
      {R"({"v":1e0,"event":"access-lapsed","at":"2026-03-01T10:05:11+01:00","origin":"http://localhost:3000"})",
       AccessLapsed{at(11), o}},
      {R"({"v":1,"event":"request-finished","at":"2026-03-01T09:05:04Z","origin":"http://localhost:3000","backend":"b","outcome":"answered","kind":"x","asked":12.0,"answered":1e1,"millis":0})",
       RequestFinished{at(4), o, BackendLabel{"b"}, Answered{}, 12, 10, 0}},
      {R"({"v":1,"event":"config-probed","at":"2026-03-01T09:05:17Z","path":"/x","writable":true,"why":"ignored"})",
       ConfigProbed{at(17), "/x", Writable{}}},
      {R"({"v":1,"event":"gateway-started","at":"2026-03-01T09:05:25Z","program":null,"defaults":null})",
       GatewayStarted{at(25), std::nullopt}},
      {R"({"v":1,"event":"request-refused","at":"2026-03-01T09:05:03Z","origin":"http://localhost:3000","backend":"b","reason":"blocked","ruling":"x"})",
       RequestRefused{at(3), o, BackendLabel{"b"}, Refusal::Blocked}},
  };
  for (const auto &[line, event] : cases)
    EXPECT_EQ(readOne(line), event) << line;
  // A judged line with "policy": null is the line without a policy.
  const Event judged =
      RequestJudged{at(20), o, BackendLabel{"c"}, Ruling::Asked, samples::screening(std::nullopt)};
  std::string line = encodeEvent(judged);
  // Goes in just before "ref", where the sorted order would put it. Quotes inside texts are
  // escaped in the line, so the search finds the key and not words in the conversation.
  line.insert(line.find("\"ref\""), "\"policy\":null,");
  EXPECT_EQ(readOne(line), judged);
}

// Lines that only a hand may have written: once read, written again (as a compaction does),
// they read again to the same events.
TEST(EventLine, HandWrittenValuesReadAgainOnceRewritten) {
  // The members of "defaults" other than askSeconds, which each case below spells in its own way.
  const std::string defaults = R"("discoverySeconds":5,"logLines":50,"maxBodyBytes":4194304,)"
                               R"("maxPending":5,"pendingSeconds":900,"screenCharacters":32000,)"
                               R"("screenSeconds":15)";
  const auto started = [&](std::string_view ask) {
    return R"({"v":1,"event":"gateway-started","at":"2026-03-01T09:05:24Z","program":"1",)"
           R"("defaults":{"askSeconds":)" +
           std::string(ask) + "," + defaults + "}}";
  };
  // The values are extreme on purpose: 1200e1023 is 1.2e1026, 123456789012345678901234567890 does
  // not fit in 64 bits, and the year has fifteen digits, the most that are accepted. What value
  // the reader keeps is not fixed here, only that writing it and reading it again changes nothing
  // further.
  for (const std::string &line :
       {started("1200e1023"), started("-15.00e1024"),
        started("1" + std::string(300, '0') + "e1024"), started("1e1024"),
        started("123456789012345678901234567890"),
        std::string(R"({"v":1,"event":"access-lapsed","at":"999999999999999-12-31T23:59:59Z",)"
                    R"("origin":"http://localhost:3000"})")}) {
    const Event event = readOne(line);
    const std::string rewritten = encodeEvent(event);
    EXPECT_EQ(readOne(rewritten), event) << line << " became " << rewritten;
  }
}

// When several things are wrong with a line, the one named first is fixed too. A line with an
// unknown event and neither version nor time is refused for the version; with the version there,
// for the missing "at"; only with a good time as well for the unknown event. The fields of the
// particular event come after that, and a finished request's outcome is judged before its numbers.
TEST(EventLine, RefusalsInTheirOrder) {
  // The start that these refusals share: the log's name, the line's number, and $ for the line's
  // whole value. A path such as .conversation[1].role is added straight after it, counting from
  // zero.
  const std::string e = "h, line 1: Error in $";
  const std::string t = "\"at\":\"2026-03-01T09:05:00Z\"";
  const std::string lapsed = "{\"v\":1,\"event\":\"access-lapsed\"," + t;
  const std::string finished =
      "{\"v\":1,\"event\":\"request-finished\"," + t + ",\"origin\":\"http://a\",\"backend\":\"b\"";
  const std::string probed = "{\"v\":1,\"event\":\"config-probed\"," + t;
  const std::string started = "{\"v\":1,\"event\":\"gateway-started\"," + t;
  const std::string requested =
      "{\"v\":1,\"event\":\"access-requested\"," + t + ",\"origin\":\"http://a\"";
  // Names quoted in a refusal have characters beyond ASCII written as decimal numbers: \xc3\xa9 is
  // character 233, so it becomes \233. The \& after it ends the number, since without it the digit
  // 1 that follows would make it read as \2331.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"v":1})", e + ": key \"event\" not found"},
      {"[]", e + ": parsing event failed, expected Object, but encountered Array"},
      {R"({"event":"nope"})", e + ": a line with no format version"},
      {R"({"v":1,"event":"nope"})", e + ": key \"at\" not found"},
      {R"({"v":1,"event":"Config-Loaded",)" + t + "}",
       e + ": unknown event \"Config-Loaded\"; was this log written by a newer gateway?"},
      {R"({"v":1,"event":"caf)"
       "\xc3\xa9"
       R"(1",)" +
           t + "}",
       e + ": unknown event \"caf\\233\\&1\"; was this log written by a newer gateway?"},
      {R"({"v":1,"event":null,)" + t + "}",
       e + ".event: parsing Text failed, expected String, but encountered Null"},
      {R"({"v":1,"event":"nope","at":5})",
       e + ".at: parsing UTCTime failed, expected String, but encountered Number"},
      {R"({"v":1,"event":"gateway-started","at":"100000000000000000-01-01T00:00:00Z"})",
       e + ".at: could not parse date: the year has more than fifteen digits"},
      {lapsed + "}", e + ": key \"origin\" not found"},
      {lapsed + ",\"origin\":3}",
       e + ".origin: parsing origin failed, expected String, but encountered Number"},
      {finished + ",\"outcome\":\"failed\",\"asked\":1,\"answered\":1,\"millis\":1}",
       e + ": key \"kind\" not found"},
      {finished + ",\"outcome\":\"x\"}", e + ": unknown outcome \"x\""},
      {finished + ",\"outcome\":\"answered\",\"asked\":12.5,\"answered\":1,\"millis\":1}",
       e + ".asked: parsing Int failed, value is either floating or will cause over or "
           "underflow 12.5"},
      {finished + ",\"outcome\":\"answered\",\"asked\":\"12\",\"answered\":1,\"millis\":1}",
       e + ".asked: parsing Int failed, expected Number, but encountered String"},
      {"{\"v\":1,\"event\":\"request-refused\"," + t +
           ",\"origin\":\"http://a\",\"backend\":\"b\",\"reason\":\"Blocked\"}",
       e + ": unknown reason \"Blocked\""},
      {probed + ",\"path\":3}", e + ".path: expected String, but encountered Number"},
      {probed + ",\"path\":\"/x\",\"writable\":\"yes\"}",
       e + ".writable: expected Bool, but encountered String"},
      {probed + ",\"path\":\"/x\",\"writable\":false}", e + ": key \"why\" not found"},
      {started + ",\"program\":\"0.0.0.0\"}",
       e + ": a start records the program and its defaults, or neither"},
      {started + ",\"program\":5,\"defaults\":{}}",
       e + ".program: parsing Text failed, expected String, but encountered Number"},
      {requested + ",\"backends\":\"claude\",\"powers\":[]}",
       e + ".backends: parsing [] failed, expected Array, but encountered String"},
      {requested + ",\"backends\":[\"a\",1],\"powers\":[]}",
       e + ".backends[1]: parsing Text failed, expected String, but encountered Number"},
      {"{\"v\":1,\"event\":\"access-revoked\"," + t +
           ",\"origin\":\"http://a\",\"lasting\":\"forever\"}",
       e + ".lasting: a lasting is this-run or persisted, not \"forever\""},
      {"{\"v\":1,\"event\":\"request-asked\"," + t +
           ",\"origin\":\"http://a\",\"backend\":\"b\",\"ref\":\"r\",\"scope\":\"s\","
           "\"conversation\":[{\"role\":\"user\",\"content\":\"ok\"},{\"role\":\"User\","
           "\"content\":\"x\"}]}",
       e + ".conversation[1].role: a speaker is system, user or assistant, not \"User\""},
      {"{\"v\":1,\"event\":\"summarized\"," + t + ",\"to\":\"x\",\"class\":\"usage\",\"count\":1}",
       e + ".to: could not parse date: the year is not four digits"},
  };
  for (const auto &[line, message] : cases)
    EXPECT_EQ(lineProblem(line), message) << line;

  // For these only the start of the sentence is fixed, which is enough to show the place that is
  // blamed. In the third, t.substr(5) drops the five characters of the "at" key and its colon,
  // leaving the quoted time as the value of "to".
  const std::string prefixed[] = {
      lineProblem(R"({"v":1,"event":"nope","at":"2026-03-01T10:15"})"),
      lineProblem(started + ",\"defaults\":{\"askSeconds\":1}}"),
      lineProblem("{\"v\":1,\"event\":\"summarized\"," + t + ",\"to\":" + t.substr(5) +
                  ",\"class\":\"Usage\",\"count\":1}"),
      lineProblem("{\"v\":1,\"event\":\"config-loaded\"," + t +
                  ",\"source\":\"built-in\",\"config\":{\"version\":2}}"),
      lineProblem("{\"v\":1,\"event\":\"backends-added\"," + t + ",\"backends\":[\"claude\"]}"),
  };
  EXPECT_TRUE(prefixed[0].starts_with(e + ".at: could not parse date: ")) << prefixed[0];
  EXPECT_TRUE(prefixed[1].starts_with(e + ".defaults")) << prefixed[1];
  EXPECT_TRUE(prefixed[2].starts_with(e + ".class: ")) << prefixed[2];
  EXPECT_TRUE(prefixed[3].starts_with(e + ".config")) << prefixed[3];
  EXPECT_TRUE(prefixed[4].starts_with(e + ".backends[0]")) << prefixed[4];
}

TEST(EventLine, ArrayForm) {
  const auto good = eventsToJson({AccessLapsed{at(1), samples::origin(site)}});
  // An array with nothing in it is an empty list of events and not a failure.
  auto empty = parseEvents(llm::JsonCursor(llm::Json(llm::JsonArray{})));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  const llm::Json object = llm::jsonObject({});
  EXPECT_EQ(parseEvents(llm::JsonCursor(object)).error().text(),
            "Error in $: parsing [] failed, expected Array, but encountered Object");
  // One good element does not save the rest: the second lacks its time, so the whole array is
  // refused, and the path names it as $[1]. No log name or line number comes before the sentence,
  // as there is no line.
  llm::JsonArray two = *good.asArray();
  two.push_back(*llm::parseJson(R"({"v":1,"event":"access-lapsed"})"));
  const llm::Json array(two);
  EXPECT_EQ(parseEvents(llm::JsonCursor(array)).error().text(),
            "Error in $[1]: key \"at\" not found");
}

// The gate looks only at the "v" of an object. Values that are no objects pass it, and are refused
// later by the event parser, as "[]" is in RefusalsInTheirOrder.
TEST(LineFormat, VersionGate) {
  const std::string none = "a line with no format version";
  const std::string unknown = "a line in a format this gateway does not know";
  const auto newer = [](std::string n) {
    return "a line in format " + n + ", which a newer gateway wrote";
  };
  // Any spelling of exactly one passes: 10e-1 and 0.1e1 both do. A smaller number or another type
  // is an unknown format, and a larger number a newer one. The number is shown with at least one
  // decimal, plain at seven whole digits and with an exponent at eight: 12345678 becomes
  // 1.2345678e7. The last two cases need exact decimals, because a double would round
  // 1.0000000000000000001 to 1 and let it pass, and cannot hold 1e100000.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"v":1})", ""},
      {R"({"v":1.0})", ""},
      {R"({"v":1.00})", ""},
      {R"({"v":1e0})", ""},
      {R"({"v":10e-1})", ""},
      {R"({"v":0.1e1})", ""},
      {"[]", ""},
      {"\"x\"", ""},
      {"null", ""},
      {R"({})", none},
      {R"({"V":1})", none},
      {R"({"v":"1"})", unknown},
      {R"({"v":null})", unknown},
      {R"({"v":true})", unknown},
      {R"({"v":0})", unknown},
      {R"({"v":-1})", unknown},
      {R"({"v":0.999})", unknown},
      {R"({"v":2})", newer("2.0")},
      {R"({"v":20})", newer("20.0")},
      {R"({"v":1.5})", newer("1.5")},
      {R"({"v":2.50})", newer("2.5")},
      {R"({"v":1234567})", newer("1234567.0")},
      {R"({"v":12345678})", newer("1.2345678e7")},
      {R"({"v":1e8})", newer("1.0e8")},
      {R"({"v":1e100000})", newer("1.0e100000")},
      {R"({"v":1.0000000000000000001})", newer("1.0000000000000000001")},
  };
  for (const auto &[text, message] : cases) {
    const auto json = llm::parseJson(text);
    ASSERT_TRUE(json.has_value()) << text;
    const auto gate = checkLineFormat(*json);
    EXPECT_EQ(gate ? "" : gate.error(), message) << text;
  }
}

TEST(ReadLog, LinesAndTheirNumbers) {
  const std::string good = encodeEvent(AccessLapsed{at(1), samples::origin(site)});
  const std::string bad = R"({"v":1})";
  EXPECT_TRUE(readLog("h", "")->empty());
  // Empty lines are passed over, and a carriage return after the JSON is only white space, so two
  // events remain.
  auto skipped = readLog("h", "\n\n" + good + "\n\n" + good + "\r\n");
  ASSERT_TRUE(skipped.has_value()) << skipped.error();
  EXPECT_EQ(skipped->size(), 2u);

  const std::pair<std::string, std::string> cases[] = {
      {"\n" + bad + "\n", "h, line 1: Error in $: key \"event\" not found"},
      {good + "\n\r\n", "h, line 2: Unexpected end-of-input, expecting JSON value"},
      {good + "\n" + good + " " + good + "\n", "h, line 2: Trailing garbage"},
      {bad + " " + good + "\n", "h, line 1: Error in $: key \"event\" not found"},
      {good + "\n" + bad + "\n" + "{" + "\n", "h, line 2: Error in $: key \"event\" not found"},
      {"  \n", "h, line 1: Unexpected end-of-input, expecting JSON value"},
      // A bad escape in a string is named, not taken for bytes that are not UTF-8.
      {good + "\n" + R"({"event":"a\qb"})" + "\n",
       R"(h, line 2: Invalid escape "\\q" while parsing string literal)"},
      {R"({"v":1,"event":"\u12G4"})"
       "\n" +
           good,
       R"(h, line 1: Invalid escape "\\u12G4" while parsing string literal)"},
      {good + "\n{\"v\":\"\xc3(\"}\n",
       "h, line 2: Cannot decode input: Json.decodeString: Invalid UTF-8 stream"},
  };
  for (const auto &[bytes, message] : cases) {
    auto read = readLog("h", bytes);
    EXPECT_EQ(read ? "(read)" : read.error(), message) << bytes;
  }
  // The log's name goes into the sentence as it was given. Only the start is compared, up to where
  // the parser's own wording about the bad character begins.
  auto syntax = readLog("/state/events.jsonl", good + "\n{\"v\":1,}\n");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_TRUE(syntax.error().starts_with("/state/events.jsonl, line 2: Unexpected "))
      << syntax.error();

  // The first part runs through the last newline and includes it; the second is the unfinished
  // rest, so the two joined are the input again. "a\nb\nc" gives "a\nb\n" and "c", and without a
  // newline everything is in the second part.
  EXPECT_EQ(splitAtLastNewline(""), (std::pair<std::string_view, std::string_view>{"", ""}));
  EXPECT_EQ(splitAtLastNewline("abc"), (std::pair<std::string_view, std::string_view>{"", "abc"}));
  EXPECT_EQ(splitAtLastNewline("a\nb\nc"),
            (std::pair<std::string_view, std::string_view>{"a\nb\n", "c"}));
  EXPECT_EQ(splitAtLastNewline("a\n"), (std::pair<std::string_view, std::string_view>{"a\n", ""}));
}

// A line read the whole way, as every line was before long ones were read from their bytes.
std::expected<Event, std::string> wholeWay(std::string_view line) {
  // The name "h" and the number 7 in these sentences have to match what the test below passes to
  // decodeLogLine, since the sentences are compared whole.
  std::string_view rest;
  auto json = llm::parseJsonPrefix(line, &rest);
  if (!json)
    return std::unexpected("h, line 7: " + json.error().message);
  auto event = parseEvent(llm::JsonCursor(*json));
  if (!event)
    return std::unexpected("h, line 7: " + event.error().text());
  // Looked at last, so that a line with a bad event and extra bytes is refused for the event, in
  // the same order as readLog.
  if (!llm::isJsonWhiteSpaceOnly(rest))
    return std::unexpected(std::string("h, line 7: Trailing garbage"));
  return std::move(*event);
}

// Gives the event that a reading without texts should give: the turns and their speakers stay, and
// only the contents are emptied. Events of other kinds come back unchanged.
Event withEmptyTexts(Event event) {
  if (auto *judged = std::get_if<RequestJudged>(&event)) {
    std::vector<Turn> conversation = *judged->screening.screeningConversation;
    for (Turn &turn : conversation)
      turn.turnContent.clear();
    judged->screening.screeningConversation = std::move(conversation);
  }
  return event;
}

// Long lines are read from their bytes, their conversations' texts checked where they stand:
// each gives the event, or the sentence, of the whole way; without the texts, the same event
// with them empty, but for a question put to the person.
TEST(ReadLog, LongLinesReadAsTheWholeWay) {
  const Origin o = samples::origin(site);
  // A run of one letter that needs no escape, so it stands unchanged in the encoded line, where
  // find can give the position of its first byte.
  const std::string text(70'000, 't');
  std::vector<std::string> lines;
  // Both rulings are needed, because leaving out the texts treats an asked question differently
  // from the others.
  for (const Ruling ruling : {Ruling::Allowed, Ruling::Asked}) {
    const std::string good = encodeEvent(RequestJudged{
        at(20), o, BackendLabel{"c"}, ruling,
        Screening{Ref{"r-1"},
                  ScopeName{"s"},
                  "p",
                  {Turn{Speaker::SystemSpeaker, "be brief"}, Turn{Speaker::UserSpeaker, text},
                   Turn{Speaker::AssistantSpeaker, "a\n\"b\" \u00e9"}},
                  {}}});
    lines.push_back(good);
    const std::size_t content = good.find(text);
    ASSERT_NE(content, std::string::npos);
    // Hostile bytes inside the long text, at its start, around its blocks and near its end.
    for (const std::string_view piece : std::initializer_list<std::string_view>{
             "\xc3(", "\xed\xa0\x80", "\xc0\xaf", "\\uDE00", "\\uD83D\\uDE00", "\\q", "\x01",
             std::string_view("\0", 1), "\"", "\\\"", "\\\\", "\\"})
      for (const std::size_t place : {std::size_t{0}, std::size_t{63}, std::size_t{64},
                                      std::size_t{65}, text.size() - 1, text.size()}) {
        std::string line = good;
        line.insert(content + place, piece);
        lines.push_back(std::move(line));
      }
    // Its structure: a turn's text twice, a text that is no string, a turn that is no object,
    // a key of the line twice, a bad role, bytes after the line, a line cut short.
    const std::string turn = R"({"content":")";
    // The position of the long turn. Edits that begin with a turn's opening are searched for from
    // here, or they would change the short "be brief" turn that stands before it.
    const std::size_t start = good.find(turn + text);
    for (const auto &[from, to] : std::initializer_list<std::pair<std::string, std::string>>{
             {turn, R"({"content":"first","content":")"},
             {turn + text + "\"", turn + text + R"(","content":7)"},
             {turn, R"({"content":7,"x":")"},
             {turn, R"(["x"],{"content":")"},
             {turn, R"(7,{"content":")"},
             {R"(,"role":"user")", R"(,"role":"person")"},
             {R"("backend":"c")", R"("backend":"c","backend":7)"},
             {R"("backend":"c")", R"("backend":7,"backend":"c")"},
             {R"("conversation":[)", R"("conversation":[],"conversation":[)"},
             {R"("v":1})", R"("v":1,"conversation":[{"content":"x","role":"user"}]})"},
         }) {
      std::string line = good;
      // Here at is a position in the line and hides the helper of the same name for the rest of
      // the loop.
      const std::size_t at = line.find(from, from.starts_with(turn) ? start : 0);
      ASSERT_NE(at, std::string::npos) << from;
      line.replace(at, from.size(), to);
      lines.push_back(std::move(line));
    }
    // Four endings: a stray byte, white space that is allowed, a missing last brace, and a cut 100
    // bytes into the long text, so that its string never closes.
    lines.push_back(good + " x");
    lines.push_back(good + " \t");
    lines.push_back(good.substr(0, good.size() - 1));
    lines.push_back(good.substr(0, content + 100));
  }
  for (const std::string &line : lines) {
    const auto expected = wholeWay(line);
    const auto kept = decodeLogLine("h", 7, line);
    // Texts that are left out are still checked: a line that the whole way refuses has to be
    // refused here with the same sentence, even when the fault lies inside such a text.
    const auto skipped = decodeLogLine("h", 7, line, LineTexts::Skipped);
    // Shows 60 bytes from each end so that a failure does not print 70,000 letters. The shortest
    // line is cut 100 bytes into its text, so it is long enough for both pieces.
    const std::string shown = line.substr(0, 60) + "..." + line.substr(line.size() - 60);
    if (!expected) {
      EXPECT_EQ(kept ? "(read)" : kept.error(), expected.error()) << shown;
      EXPECT_EQ(skipped ? "(read)" : skipped.error(), expected.error()) << shown;
      continue;
    }
    ASSERT_TRUE(kept && skipped) << shown;
    EXPECT_EQ(*kept, *expected) << shown;
    // std::get throws for another kind of event, which holds here because the edits leave each
    // line's kind as it was.
    const bool asked = std::get<RequestJudged>(*expected).ruling == Ruling::Asked;
    EXPECT_EQ(*skipped, asked ? *expected : withEmptyTexts(*expected)) << shown;
  }
}

} // namespace
} // namespace gateway
