#include "Gateway/Narrate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace gateway {
namespace {

const UtcTime t0 = utcTime(2026, 3, 5, 7, 8, 9, 750'000'000'000);

Origin site() { return *parseOrigin("http://127.0.0.1:8080"); }

llm::Path place(std::string_view text) { return *llm::parsePlace(text); }

llm::Power anywhere(llm::CliTool tool) { return {tool, llm::Anywhere{}}; }
llm::Power within(llm::CliTool tool, std::vector<llm::Path> places) {
  return {tool, llm::Within{std::move(places)}};
}

const llm::ProfileRef noteTaker{
    "note-taker", 2, {anywhere(llm::CliTool::ReadFiles), anywhere(llm::CliTool::UseWeb)}};
const llm::ProfileRef bareNoteTaker{"note-taker", 2, {}};

BackendLabel label(std::string text) { return BackendLabel{std::move(text)}; }
BackendSpec spec(std::string text) {
  return BackendSpec{label(std::move(text)), llm::CliBackend{llm::LlmCli::ClaudeCli}};
}

Findings findings(std::vector<ScoreTriple> scores, std::vector<Failure> failed = {}) {
  return Findings{scoresFromEntries(scores), std::move(failed)};
}

Event judged(Ruling ruling, Findings found) {
  return RequestJudged{t0, site(), label("desk-model"), ruling,
                       Screening{Ref{"r-91c4"},
                                 ScopeName{"reading"},
                                 std::string("strict"),
                                 {Turn{Speaker::UserSpeaker, "hi"}},
                                 std::move(found)}};
}

Config configWithSites(int sites, bool blocked) {
  Config c;
  for (int i = 0; i < sites; ++i)
    c.cfgSites.push_back(
        Site{*parseOrigin("http://localhost:" + std::to_string(3000 + i)), {}, blocked, {}});
  return c;
}

struct Case {
  Event event;
  std::string line;
};

// One event of every constructor and the variants of each sentence, with its exact line.
TEST(Narrate, EveryConstructorHasItsExactLine) {
  const std::string head = "2026-03-05 07:08:09  ";
  const std::string o = "http://127.0.0.1:8080";
  const std::vector<Case> cases = {
      {ConfigLoaded{t0, FromFile{"C:\\gateway\\config.json"}, configWithSites(2, true)},
       "loaded the configuration from C:\\gateway\\config.json, 2 sites"},
      {ConfigLoaded{t0, FromFile{"/etc/g.json"}, configWithSites(0, false)},
       "loaded the configuration from /etc/g.json, 0 sites"},
      {ConfigLoaded{t0, BuiltIn{}, configWithSites(1, false)},
       "loaded the configuration from the built-in default, 1 site"},
      {ConfigRejected{t0, FromFile{"C:\\gateway\\config.json"},
                      "the site http://127.0.0.1:8080 is listed twice"},
       "refused the configuration from C:\\gateway\\config.json: the site "
       "http://127.0.0.1:8080 is listed twice"},
      {ConfigRejected{t0, BuiltIn{}, ""}, "refused the configuration from the built-in default: "},
      {RequestAdmitted{t0, site(), label("local-chat"), ScopeName{"reading"}, noteTaker},
       o + " asked local-chat, admitted at reading under note-taker version 2, using Read; Web"},
      {RequestAdmitted{t0, site(), label("local-chat"), ScopeName{""},
                       llm::ProfileRef{"n", 12, {}}},
       o + " asked local-chat, admitted at  under n version 12"},
      {RequestRefused{t0, site(), label("local-chat"), Refusal::NotConfigured},
       o + " asked local-chat, refused: no configuration"},
      {RequestRefused{t0, site(), label("local-chat"), Refusal::UnknownSite},
       o + " asked local-chat, refused: unknown site"},
      {RequestRefused{t0, site(), label("local-chat"), Refusal::Blocked},
       o + " asked local-chat, refused: blocked"},
      {RequestRefused{t0, site(), label("local-chat"), Refusal::NotGranted},
       o + " asked local-chat, refused: not granted"},
      {RequestRefused{t0, site(), label("local-chat"), Refusal::NeedsAcceptance},
       o + " asked local-chat, refused: what the backend can do is not accepted"},
      {RequestFinished{t0, site(), label("local-chat"), Answered{}, 120, 450, 2350},
       o + " finished with local-chat: answered, 120 characters asked, 450 answered, 2350 ms"},
      {RequestFinished{t0, site(), label("local-chat"), Failed{"transport"}, 120, 0, 30012},
       o + " finished with local-chat: failed (transport), 120 characters asked, 0 answered, "
           "30012 ms"},
      {RequestFinished{t0, site(), label("local-chat"), Answered{}, 1, 1, 0},
       o + " finished with local-chat: answered, 1 characters asked, 1 answered, 0 ms"},
      {RequestFinished{t0, site(), label("c"), Failed{""}, -3, 0, 1234567},
       o + " finished with c: failed (), -3 characters asked, 0 answered, 1234567 ms"},
      {AccessGranted{t0, site(),
                     Grant{label("local-chat"), ScopeName{"reading"}, std::nullopt, std::nullopt},
                     Lasting::ThisRun},
       "granted local-chat (reading) to " + o + " (this run only)"},
      {AccessGranted{
           t0, site(),
           Grant{label("local-chat"), ScopeName{"reading"}, noteTaker, std::string("a-policy")},
           Lasting::Persisted},
       "granted local-chat (reading) to " + o +
           " (saved), accepting note-taker version 2, using "
           "Read; Web"},
      {AccessGranted{t0, site(),
                     Grant{label("local-chat"), ScopeName{"reading"}, bareNoteTaker, std::nullopt},
                     Lasting::ThisRun},
       "granted local-chat (reading) to " + o + " (this run only), accepting note-taker version 2"},
      {AccessRefused{t0, site(), "no configuration is loaded"},
       "could not change " + o + ": no configuration is loaded"},
      {AccessRevoked{t0, site(), Lasting::ThisRun}, "removed " + o + " (this run only)"},
      {AccessRevoked{t0, site(), Lasting::Persisted}, "removed " + o + " (saved)"},
      {AccessBlocked{t0, site(), Lasting::ThisRun}, "blocked " + o + " (this run only)"},
      {AccessBlocked{t0, site(), Lasting::Persisted}, "blocked " + o + " (saved)"},
      {AccessRequested{t0, site(), {label("local-chat")}, {}}, o + " asks to use local-chat"},
      {AccessRequested{t0,
                       site(),
                       {label("local-chat"), label("web-agent")},
                       {anywhere(llm::CliTool::ReadFiles),
                        within(llm::CliTool::WriteFiles, {place("~/notes"), place("~/papers")})}},
       o + " asks to use local-chat, web-agent, with Read; Write in ~/notes, ~/papers"},
      {AccessRequested{t0, site(), {}, {anywhere(llm::CliTool::RunCommands)}},
       o + " asks to use , with Run"},
      {AccessRequested{t0, site(), {}, {}}, o + " asks to use "},
      {AccessUnservable{t0,
                        site(),
                        {label("local-chat"), label("web-agent")},
                        {anywhere(llm::CliTool::ReadFiles)},
                        "R"},
       o + " asked to use local-chat, web-agent, which this gateway cannot give: R"},
      {AccessLapsed{t0, site()}, o + "'s request lapsed with no answer"},
      {BackendsAdded{t0, {spec("ollama-small")}}, "added the ollama-small backend"},
      {BackendsAdded{t0, {spec("a"), spec("b"), spec("c")}}, "added the a, b, c backends"},
      {BackendsAdded{t0, {}}, "added the  backends"},
      {BackendsRefused{t0, "no configuration is loaded"},
       "could not add backends: no configuration is loaded"},
      {BackendsRefused{t0, ""}, "could not add backends: "},
      {ScopeSet{t0, ScopeName{"research"},
                Scope{{within(llm::CliTool::ReadFiles, {place("~/notes"), place("/data/shared")}),
                       anywhere(llm::CliTool::UseWeb)},
                      std::nullopt}},
       "set the scope research, which gives Read in ~/notes, /data/shared; Web"},
      {ScopeSet{t0, ScopeName{"closed"}, Scope{{}, std::string("strict")}},
       "set the scope closed, which gives nothing"},
      {ScopeRemoved{t0, ScopeName{"research"}}, "removed the scope research"},
      {ScopeRefused{t0, "no configuration is loaded"},
       "could not change a scope: no configuration is loaded"},
      {ConfigProbed{t0, "C:\\gateway\\config.json", Writable{}},
       "C:\\gateway\\config.json can be written"},
      {ConfigProbed{t0, "/etc/g.json", Unwritable{"it is a symbolic link"}},
       "/etc/g.json cannot be written: it is a symbolic link"},
      {ConfigWritten{t0, "C:\\gateway\\config.json"},
       "saved the configuration to C:\\gateway\\config.json"},
      {ConfigWriteFailed{t0, "C:\\gateway\\config.json", "permission denied"},
       "could not save the configuration to C:\\gateway\\config.json: permission denied"},
      // A path's ill-formed byte becomes U+FFFD.
      {ConfigWritten{t0, "/tmp/a\xff.json"}, "saved the configuration to /tmp/a\xef\xbf\xbd.json"},
      {judged(Ruling::Flagged, findings({{"guard", Category{"harm"}, Score{0.91}},
                                         {"guard", Category{"privacy"}, Score{0.12}},
                                         {"wordlist", Category{"harm"}, Score{1.0}}})),
       o + " asked desk-model, refused by the policy, highest harm 1.00 by wordlist [r-91c4]"},
      {judged(Ruling::Allowed, findings({{"guard", Category{"harm"}, Score{0.03}},
                                         {"guard", Category{"privacy"}, Score{0.004}}})),
       o + " asked desk-model, screened, nothing found that matters, highest harm 0.03 by guard "
           "[r-91c4]"},
      {judged(Ruling::Warned, findings({{"guard", Category{"harm"}, Score{0.62}},
                                        {"guard", Category{"abuse"}, Score{0.62}}})),
       o + " asked desk-model, let through with a warning, highest abuse 0.62 by guard [r-91c4]"},
      {judged(Ruling::Asked,
              findings({{"guard", Category{"harm"}, Score{0.7}}}, {{"judge", "timed-out"}})),
       o + " asked desk-model, waits for the person, highest harm 0.70 by guard, no answer from "
           "judge [r-91c4]"},
      {judged(Ruling::Unscreened, findings({}, {{"guard", "timed-out"}, {"judge", "refused"}})),
       o + " asked desk-model, refused, a screener it reads gave nothing, no answer from guard, "
           "judge [r-91c4]"},
      {judged(Ruling::Allowed, findings({})),
       o + " asked desk-model, screened, nothing found that matters [r-91c4]"},
      // Equal top scores: the screener first in key order wins, whatever the category.
      {judged(Ruling::Warned, findings({{"beta", Category{"abuse"}, Score{0.8}},
                                        {"alpha", Category{"harm"}, Score{0.8}}})),
       o + " asked desk-model, let through with a warning, highest harm 0.80 by alpha [r-91c4]"},
      {AskAnswered{t0, site(), Ref{"r-91c4"}, AskAnswer::AskAllowed},
       "the question about " + o + " [r-91c4] was answered yes"},
      {AskAnswered{t0, site(), Ref{"r-91c4"}, AskAnswer::AskDenied},
       "the question about " + o + " [r-91c4] was answered no"},
      {AskAnswered{t0, site(), Ref{""}, AskAnswer::AskLapsed},
       "the question about " + o + " [] lapsed with no answer"},
      {AttemptRefused{t0, FromOrigin{site()}}, "turned away a request from the unlisted site " + o},
      {AttemptRefused{t0, NoOrigin{}}, "turned away a request with no origin"},
      {AttemptRefused{t0, BadHost{}},
       "turned away a request for a host that is not a loopback name"},
      {AttemptRefused{t0, MalformedOrigin{}},
       "turned away a request with an origin that is not one"},
      {AttemptRefused{t0, AskedForNothing{site()}},
       "turned away " + o + " asking for no backend on offer"},
      {Summarized{t0, utcTime(2026, 3, 5, 17, 45, 10, 999'000'000'000), EventClass::Attempts, 12},
       "summarized 12 turned-away requests from 2026-03-05 07:08:09 to 2026-03-05 17:45:10"},
      {Summarized{t0, t0, EventClass::Conversations, 1},
       "summarized 1 conversation from 2026-03-05 07:08:09 to 2026-03-05 07:08:09"},
      {Summarized{t0, t0, EventClass::Refusals, 0},
       "summarized 0 refused questions from 2026-03-05 07:08:09 to 2026-03-05 07:08:09"},
      {Summarized{t0, t0, EventClass::Usage, -2},
       "summarized -2 admitted questions from 2026-03-05 07:08:09 to 2026-03-05 07:08:09"},
      {GatewayStarted{t0, Build{"1.2.0", defaultLimits}}, "started serving (1.2.0)"},
      {GatewayStarted{t0, Build{"", maximumLimits}}, "started serving ()"},
      {GatewayStarted{t0, std::nullopt}, "started serving"},
  };
  std::vector<bool> seen(std::variant_size_v<Event>, false);
  for (const Case &c : cases) {
    seen[c.event.index()] = true;
    EXPECT_EQ(eventSentence(c.event), head + c.line);
  }
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_TRUE(seen[i]) << "no case for alternative " << i;
}

TEST(Narrate, ValuesGoInRawAndTheShownLineEscapesThem) {
  // A page-chosen backend name that tries to forge a second line and colour the terminal.
  const Event forged = RequestRefused{
      t0, site(), label("x\n2026-03-05 07:08:09  granted \x1b[31mall\t"), Refusal::UnknownSite};
  EXPECT_EQ(eventSentence(forged), "2026-03-05 07:08:09  http://127.0.0.1:8080 asked x\n"
                                   "2026-03-05 07:08:09  granted \x1b[31mall\t, refused: unknown "
                                   "site");
  EXPECT_EQ(shownEventSentence(forged),
            "2026-03-05 07:08:09  http://127.0.0.1:8080 asked x\\n2026-03-05 07:08:09  granted "
            "\\u001b[31mall\\t, refused: unknown site");
  const Event plain = AccessLapsed{t0, site()};
  EXPECT_EQ(shownEventSentence(plain), eventSentence(plain));
  // A reason's full stop is its own; none is added.
  EXPECT_EQ(eventSentence(ScopeRefused{t0, "it \"is\" gone."}),
            "2026-03-05 07:08:09  could not change a scope: it \"is\" gone.");
}

TEST(Narrate, TimeTextIsUtcTruncatedWithLeapSeconds) {
  const std::vector<std::pair<UtcTime, std::string>> cases = {
      {utcTime(2026, 3, 5, 7, 8, 9, 999'999'999'999), "2026-03-05 07:08:09"},
      {utcTime(2026, 12, 31, 23, 59, 59, 500'000'000'000), "2026-12-31 23:59:59"},
      {utcTime(2027, 1, 1, 0, 0, 0), "2027-01-01 00:00:00"},
      {utcTime(2026, 3, 5, 23, 30, 0), "2026-03-05 23:30:00"},
      {UtcTime{utcTime(2016, 12, 31, 0, 0, 0).day, 86'400 * picosecondsPerSecond + 5},
       "2016-12-31 23:59:60"},
      {utcTime(999, 1, 2, 3, 4, 5), "0999-01-02 03:04:05"},
      {UtcTime{0, 0}, "1970-01-01 00:00:00"},
  };
  for (const auto &[time, text] : cases)
    EXPECT_EQ(timeText(time), text);
}

TEST(Narrate, NumbersCountsListsAndNotes) {
  EXPECT_EQ(numberText(1234567), "1234567");
  EXPECT_EQ(numberText(-4), "-4");
  EXPECT_EQ(numberText(0), "0");
  EXPECT_EQ(numberText(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(countedNoun(1, "site"), "1 site");
  EXPECT_EQ(countedNoun(0, "site"), "0 sites");
  EXPECT_EQ(countedNoun(2, "site"), "2 sites");
  EXPECT_EQ(countedNoun(-1, "site"), "-1 sites");
  EXPECT_EQ(countedNoun(3, "turned-away request"), "3 turned-away requests");
  const std::vector<std::string> none, one{"ollama"}, three{"a", "b", "c"}, two{"a", "b"};
  EXPECT_EQ(joinedWith(", ", none), "");
  EXPECT_EQ(joinedWith(", ", one), "ollama");
  EXPECT_EQ(joinedWith(", ", three), "a, b, c");
  EXPECT_EQ(joinedWith("; ", two), "a; b");
  EXPECT_EQ(lastingNote(Lasting::ThisRun), " (this run only)");
  EXPECT_EQ(lastingNote(Lasting::Persisted), " (saved)");
}

TEST(Narrate, ScoreTextRoundsTheShortestDigitsHalfToEven) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.93, "0.93"},  {1, "1.00"},     {0, "0.00"},      {-0.0, "0.00"},   {0.5, "0.50"},
      {0.876, "0.88"}, {0.999, "1.00"}, {0.004, "0.00"},  {0.125, "0.12"},  {0.135, "0.14"},
      {0.155, "0.16"}, {0.975, "0.98"}, {0.005, "0.00"},  {0.015, "0.02"},  {0.9, "0.90"},
      {0.995, "1.00"}, {0.985, "0.98"}, {0.0051, "0.01"}, {0.1251, "0.13"}, {1e-20, "0.00"},
      {0.045, "0.04"}, {0.055, "0.06"}, {9.995, "10.00"}, {12.5, "12.50"},  {0.01, "0.01"},
  };
  for (const auto &[score, text] : cases)
    EXPECT_EQ(scoreText(Score{score}), text) << score;
}

} // namespace
} // namespace gateway
