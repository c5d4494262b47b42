/*
 * Checks the text a command shows for a gateway answer, given as an HTTP status and a body. An
 * outcome holds either text to print or a failure's text, and the tables pair answers with the
 * outcome expected. A 200 body of the wrong shape gives one fixed sentence, while another status
 * is explained by the answer's own `error` string or, lacking that, by its number. The log is
 * tested differently: `logOutcome` must agree with a parse of the whole body, over plain, oddly
 * written, broken and too deeply nested input. Query parameters and prompts come last.
 */
#include "Gateway/ClientText.hpp"

#include "Event/Samples.hpp"
#include "Gateway/Control.hpp"
#include "Gateway/Event/Line.hpp"
#include "Gateway/Permissions.hpp"

#include <gtest/gtest.h>

namespace gateway::client {
namespace {

using Result = Outcome;
// Builds the failing arm of a `Result`, so that a table row can tell a failure from a success that
// has the same text.
Result failure(std::string text) { return std::unexpected(std::move(text)); }
// Expected where the status is 200 but the body is not JSON or lacks a member of the right type.
const std::string unreadable = "The gateway's answer is not one this program reads.";

// The `error` member is used only when the whole body parses as an object and the member is a
// string. An empty string still counts, so the 404 row with `""` expects empty text and not the
// status sentence. Text after the closing brace spoils the body, and the status sentence takes
// over.
TEST(ClientText, AnswerFailureTakesOnlyAnErrorString) {
  const std::vector<std::tuple<int, std::string, std::string>> cases{
      {404, R"({"error":"No request has that ref."})", "No request has that ref."},
      {400, R"({"error":"x","code":3})", "x"},
      {404, R"({"error":""})", ""},
      {400, R"({"error":3})", "The gateway answered 400."},
      {503, "", "The gateway answered 503."},
      {503, "Service Unavailable", "The gateway answered 503."},
      {404, R"({"error":"x"} trailing)", "The gateway answered 404."},
      {500, R"(["error"])", "The gateway answered 500."},
  };
  for (const auto &[status, body, text] : cases)
    EXPECT_EQ(answerFailure(status, body), text) << body;
}

// Both counts must be integers that fit a signed 64-bit number: 9223372036854775808 is one past
// the largest and is refused, as are 1.5 and "120". Member order and additional members do not
// matter. Equal counts get a sentence of their own, and a growing count, 2 to 5, is reported like
// a shrinking one. Status 201 fails even though its body would read.
TEST(ClientText, Compaction) {
  const std::vector<std::tuple<int, std::string, Result>> cases{
      {200, R"({"before":120,"after":80})", "The history went from 120 events to 80.\n"},
      {200, R"({"after":0,"before":1})", "The history went from 1 event to 0.\n"},
      {200, R"({"before":2,"after":5})", "The history went from 2 events to 5.\n"},
      {200, R"({"before":3,"after":3})", "The history is as the retention keeps it: 3 events.\n"},
      {200, R"({"before":1,"after":1})", "The history is as the retention keeps it: 1 event.\n"},
      {200, R"({"before":0,"after":0})", "The history is as the retention keeps it: 0 events.\n"},
      {200, "{\"before\":4,\"after\":2,\"note\":\"x\"}\n",
       "The history went from 4 events to 2.\n"},
      {200, R"({"before":120})", failure(unreadable)},
      {200, R"({"before":1.5,"after":1})", failure(unreadable)},
      {200, R"({"before":"120","after":80})", failure(unreadable)},
      {200, R"({"before":null,"after":80})", failure(unreadable)},
      {200, R"({"before":9223372036854775808,"after":80})", failure(unreadable)},
      {200, R"({"compacted":{"before":120,"after":80}})", failure(unreadable)},
      {200, "not json", failure(unreadable)},
      {201, R"({"before":1,"after":1})", failure("The gateway answered 201.")},
      {500, "{\"error\":\"disk full\\n\"}", failure("disk full\n")},
  };
  for (const auto &[status, body, result] : cases)
    EXPECT_EQ(compactOutcome(status, body), result) << status << " " << body;
}

// Each change ends with a line feed, and a line feed inside a change is kept, so two changes here
// print three lines. One element that is not a string makes the whole answer unreadable. Only 422
// puts "The file cannot be used: " before the failure text, including when that text is the status
// sentence; 400 shows the error alone.
TEST(ClientText, Check) {
  const std::vector<std::tuple<int, std::string, Result>> cases{
      {200, R"({"changes":[]})", "No difference: loading this file changes nothing.\n"},
      {200, R"({"changes":["a","b\nc"]})", "a\nb\nc\n"},
      {200, R"({"changes":"a"})", failure(unreadable)},
      {200, R"({"changes":["a",1]})", failure(unreadable)},
      {200, R"({"changes":null})", failure(unreadable)},
      {200, R"({})", failure(unreadable)},
      {422, R"({"error":"bad port"})", failure("The file cannot be used: bad port")},
      {422, "", failure("The file cannot be used: The gateway answered 422.")},
      {400, R"({"error":"too big"})", failure("too big")},
  };
  for (const auto &[status, body, result] : cases)
    EXPECT_EQ(checkOutcome(status, body), result) << status << " " << body;
}

// `configured` decides the sentence first: when it is false the number of sites is ignored, so 5
// sites still read as no configuration loaded. When it is true, `sites` must be present and a
// number.
TEST(ClientText, Status) {
  const std::vector<std::tuple<int, std::string, Result>> cases{
      {200, R"({"configured":true,"protocol":1,"sites":0})",
       "Running, with a configuration of 0 sites.\n"},
      {200, R"({"configured":true,"sites":1})", "Running, with a configuration of 1 site.\n"},
      {200, R"({"configured":true,"sites":2})", "Running, with a configuration of 2 sites.\n"},
      {200, R"({"configured":false,"sites":5})",
       "Running, with no configuration loaded: every request is refused.\n"},
      {200, R"({"configured":true,"sites":"3"})", failure(unreadable)},
      {200, R"({"configured":true})", failure(unreadable)},
      {200, R"({"error":"x"})", failure(unreadable)},
      {201, R"({"configured":true,"sites":1})", failure("The gateway answered 201.")},
      {503, R"({"error":"x"})", failure("x")},
  };
  for (const auto &[status, body, result] : cases)
    EXPECT_EQ(statusOutcome(status, body), result) << status << " " << body;

  // Where no gateway runs, the same answer is a failure that says so; the path it names is
  // only read where a command asks for it.
  const std::vector<std::tuple<int, std::string, Result>> none{
      {200, R"({"config":"/c.json","configured":true,"sites":1})",
       failure("No gateway is running; its configuration holds 1 site.")},
      {200, R"({"configured":false,"sites":0})",
       failure("No gateway is running, and no configuration is loaded.")},
      {200, R"({"configured":true})", failure(unreadable)},
  };
  for (const auto &[status, body, result] : none)
    EXPECT_EQ(noGatewayStatusOutcome(status, body), result) << body;
  // The path is optional to the status sentences but not to its reader: a missing `config`, or one
  // that is not a string, gives no path, not an empty one.
  EXPECT_EQ(control::configFileOf(R"({"config":"/c.json","sites":1})"), "/c.json");
  EXPECT_EQ(control::configFileOf(R"({"configured":true,"sites":1})"), std::nullopt);
  EXPECT_EQ(control::configFileOf(R"({"config":3})"), std::nullopt);
}

TEST(ClientText, ViewsReadOnlyStatus200) {
  // With a status such as 201 or 204 the body is not looked at for a result; as `{}` carries no
  // error string, the sentence names the status.
  for (int status : {201, 204})
    for (auto outcome : {explainOutcome, screenTestOutcome})
      EXPECT_EQ(outcome(status, "{}"),
                failure("The gateway answered " + std::to_string(status) + "."));
  // At status 200 an `error` member has no special meaning: the body is merely one without the
  // expected members.
  for (std::string body : {"", "[]", R"({"error":"x"})"}) {
    EXPECT_EQ(explainOutcome(200, body), failure(unreadable)) << body;
    EXPECT_EQ(screenTestOutcome(200, body), failure(unreadable)) << body;
    EXPECT_EQ(permissionsOutcome(200, body), failure(unreadable)) << body;
    // The value here is a list of entries and not text, so only the error is compared. A success
    // would yield "" and fail the check.
    const auto entries = discoveryOutcome(200, body);
    EXPECT_EQ(entries ? "" : entries.error(), unreadable) << body;
  }
  // The fallback holds one entry, so an answer that failed to read cannot pass for the empty list
  // expected here.
  EXPECT_EQ(discoveryOutcome(200, R"({"entries":[]})").value_or(std::vector<DiscoveryEntry>(1)),
            std::vector<DiscoveryEntry>{});
  // An empty body is a valid dump, whereas the views above call it unreadable.
  EXPECT_EQ(dumpOutcome(200, ""), "");
}

// The sample text is split into several literals because a hex escape takes every hex digit that
// follows: `\x7f` directly before `b` would be read as one longer escape. The no-break space,
// `\xc2\xa0`, shares its first byte with U+009B but is no control character, so it must stay raw.
TEST(ClientText, JsonLinesLeaveNoRawControlCharacter) {
  // DEL and CSI (U+009B) survive JSON's own escaping; the line still reads back the same.
  const Event event = ConfigRejected{utcTime(2026, 1, 31, 23, 59, 59), BuiltIn{},
                                     "a\x7f"
                                     "b\xc2\x9b"
                                     "2Jc\xc2\xa0"
                                     "d\n"};
  const std::string line = eventsAsJsonLines({event});
  EXPECT_EQ(line.find('\x7f'), std::string::npos);
  EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(line.find("a\\u007fb\\u009b2Jc\xc2\xa0"
                      "d\\n"),
            std::string::npos)
      << line;
  ASSERT_EQ(line.back(), '\n');
  // The added escapes change only the spelling: parsing the line gives an event equal to the one
  // written.
  EXPECT_EQ(readLog("h", line), std::vector<Event>{event});
}

// The search resumes after the inserted text. Replacing `/` by `\/` would otherwise find its own
// output again and never end. `from` must not be empty, since an empty string is found at every
// position.
std::string replacedAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The log is read from the answer's bytes one element at a time: a body that reads whole gives
// the lines and sentences of its events however it is written, and any other the one sentence.
TEST(ClientText, LogReadsTheAnswerAsItReadsWhole) {
  const std::vector<Event> events = samples::allEvents();
  std::string all;
  for (const Event &event : events)
    all += (all.empty() ? "" : ",") + encodeEvent(event);
  // A long text, read where it stands: an escape, bytes to check and controls to escape in it.
  const std::string long_ = encodeEvent(RequestJudged{
      samples::at(20), samples::origin("https://a.test"), BackendLabel{"b"}, Ruling::Allowed,
      Screening{Ref{"r-1"},
                ScopeName{"s"},
                std::nullopt,
                {Turn{Speaker::UserSpeaker,
                      std::string(70'000, 't') + "\xc3\xa9\"\n\x7f\xc2\x9b" + std::string(9, 'u')},
                 Turn{Speaker::AssistantSpeaker, "a\x7f\xc2\x9b\xc3\xa9"}},
                {}}});
  const std::string e = encodeEvent(events[1]);
  const std::string g = encodeEvent(events[6]);
  // Its first member, "at", last.
  const std::size_t comma = e.find(',');
  // Moves the first member to the end: `{"at":1,"b":2}` has its first comma at 7, giving `"b":2`
  // from the rest and `"at":1` from the front, so `{"b":2,"at":1}`. This relies on the first
  // member's value holding no comma.
  const std::string atLast =
      "{" + e.substr(comma + 1, e.size() - comma - 2) + "," + e.substr(1, comma - 1) + "}";
  // Guards the sample: were the rewritten text the same as the original, the case using it would
  // prove nothing.
  ASSERT_NE(atLast, e);
  const std::string escaped =
      replacedAll(replacedAll(g, "/", R"(\/)"), R"("event")", R"("\u0065vent")");
  // The replacement decodes to "Be/brief.", a slash where the space was, so this event differs
  // from the sample in content as well as in spelling.
  const std::string judged =
      replacedAll(encodeEvent(events.back()), "Be brief.", R"(Be\/\u0062rief\u002e)");
  ASSERT_NE(judged, encodeEvent(events.back()));
  // Repeats two members with values that would not read on their own. The case is expected to
  // read, so the first of equal names must count.
  const std::string twice = e.substr(0, e.size() - 1) + R"(,"v":2,"event":"nonsense"})";
  // Containers nested `n` deep around nothing.
  const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // The body object, the `events` array and the event object already use three levels. With
  // `jsonMaxDepth - 3` more the limit is just reached, and `tooDeep` passes it by one.
  const std::string deepest = nested(llm::jsonMaxDepth - 3);
  const std::string tooDeep = nested(llm::jsonMaxDepth - 2);
  const std::string withDeep = e.substr(0, e.size() - 1) + R"(,"x":)" + deepest + "}";
  const std::string withTooDeep = e.substr(0, e.size() - 1) + R"(,"x":)" + tooDeep + "}";
  // `reads` says whether the body is an acceptable answer as a whole, so damage after the `events`
  // array must still turn the result into a failure. In the raw literal with `\xc3(` the backslash
  // and x stay as written, an escape JSON does not have; the replacement in `long_` puts a real
  // broken byte sequence into the text instead. The last body is cut off inside the 70,000
  // letters.
  const struct {
    std::string body;
    bool reads;
  } cases[] = {
      {R"({"events":[]})", true},
      {R"({"events":[)" + all + "]}", true},
      {R"({"events":[)" + long_ + "," + e + "," + judged + "," + long_ + "]}", true},
      {" \r\n{ \"events\" :\t[ " + e + " ,\n" + atLast + " ] } \n", true},
      {R"({"a":[1,{"b":null}],"events":[)" + escaped + "," + twice +
           R"(],"events":5,"z":"\u00e9"})",
       true},
      {R"({"\u0065vents":[)" + withDeep + R"(],"x":)" + nested(llm::jsonMaxDepth - 1) + "}", true},
      {"", false},
      {"[]", false},
      {"{}", false},
      {R"({"Events":[]})", false},
      {R"({"events":5})", false},
      {R"({"events":5,"events":[]})", false},
      {R"({"events":[5]})", false},
      {R"({"events":[{}]})", false},
      {R"({"events":[)" + e + ",]}", false},
      {R"({"events":[)" + e + " " + e + "]}", false},
      {R"({"events":[)" + e + "]", false},
      {R"({"events":[)" + e + "]}}", false},
      {R"({"events":[)" + e + "]} x", false},
      {R"({"events":[)" + e + R"(],"x":[})", false},
      {R"({"events":[)" + e + R"(],"x":"\xc3("})", false},
      {R"({"events":[)" + e + R"(],"x":)" + nested(llm::jsonMaxDepth) + "}", false},
      {R"({"events":[)" + withTooDeep + "]}", false},
      {R"({"events":[)" + e + "," + replacedAll(e, R"("v":1)", R"("v":2)") + "]}", false},
      {R"({"events":[)" + e + "," + replacedAll(long_, "ttt\xc3", "ttt\xc3(") + "]}", false},
      {R"({"events":[)" + long_.substr(0, 40'000), false},
  };
  for (const auto &[body, reads] : cases) {
    // Long bodies are shortened so that a failure message stays readable.
    const std::string shown = body.size() < 300 ? body : body.substr(0, 150) + "...";
    const auto whole = readAnswerBody(body, control::parseEventsAnswer);
    // Checks the table against the whole-body parse first. It has to stop the test, because
    // `*whole` is dereferenced below wherever `reads` is true.
    ASSERT_EQ(whole.has_value(), reads) << shown;
    const Outcome lines = reads ? Outcome(eventsAsJsonLines(*whole)) : failure(unreadable);
    const Outcome words = reads ? Outcome(eventsInWords(*whole)) : failure(unreadable);
    EXPECT_EQ(logOutcome(200, body, true), lines) << shown;
    EXPECT_EQ(logOutcome(200, body, false), words) << shown;
  }
  // The lines are the events written again, not the bytes they came in.
  EXPECT_EQ(logOutcome(200, " {\"events\":[" + atLast + "," + escaped + "]}", true),
            encodeEvent(events[1]) + "\n" + encodeEvent(events[6]) + "\n");
}

// Unset options leave no parameter behind, and the flag appears only when true, as `text=no`.
// Names and messages are passed through exactly, with their spaces and capitals, as " Site "
// shows.
TEST(ClientText, RequestsAndQuestions) {
  EXPECT_EQ(logQuery(std::nullopt, std::nullopt, false), Query{});
  EXPECT_EQ(logQuery(20, std::string("x"), true),
            (Query{{"limit", "20"}, {"origin", "x"}, {"text", "no"}}));
  EXPECT_EQ(planQuery("b", {}, std::nullopt), (Query{{"backend", "b"}}));
  EXPECT_EQ(acceptQuestion(" Site ", {}), "Accept this for  Site ? ");
  EXPECT_EQ(handAddFailure("Could Not Be Written", {}), "Could Not Be Written");
}

} // namespace
} // namespace gateway::client
