/*
 * Builds the values that event tests share: small inline helpers make origins, times, powers,
 * findings and a screening, and allEvents() puts them together into one list. Each call returns a
 * fresh value, so a test can change its own copy. The list holds no two equal entries, and tests
 * that compare events by index depend on that.
 */
#pragma once

// One event of every alternative (and every ruling), with values that exercise the writers:
// escapes, empty texts, negative counts, fractions of a second.

#include "Gateway/Event.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace gateway::samples {

// A text that does not parse is recorded as a failed expectation, and the caller still gets a
// usable origin, so the test runs on to its other checks. The fallback is parsed on every call,
// because value_or takes its argument already evaluated.
inline Origin origin(std::string_view text) {
  auto o = parseOrigin(text);
  EXPECT_TRUE(o.has_value()) << text;
  return o.value_or(*parseOrigin("http://x"));
}

// The day, hour and minute are fixed, so times differ by second and fraction alone: at(4,
// 250'000'000'000) is 09:05:04.25 on 2026-03-01.
inline UtcTime at(unsigned second, std::int64_t picoseconds = 0) {
  return utcTime(2026, 3, 1, 9, 5, second, picoseconds);
}

inline llm::Power readAnywhere() { return llm::Power{llm::CliTool::ReadFiles, llm::Anywhere{}}; }
inline llm::Power writeInWorkdir() {
  return llm::Power{llm::CliTool::WriteFiles, llm::Within{{llm::workdirPlace}}};
}

inline Findings someFindings() {
  Findings f;
  // Scores are keyed by the pair of screener and category, while a failure is a screener with its
  // reason.
  f.foundScores.emplace(std::pair{std::string("words"), Category{"insult"}}, Score{0.05});
  f.foundFailed.emplace_back("guard", "timed-out");
  return f;
}

// Called without an argument it names a policy; std::nullopt gives a screening with none. The
// user's turn holds quotes, a line break, a tab, a two-byte UTF-8 letter and the escape control
// byte.
inline Screening screening(std::optional<std::string> policy = "strict-policy") {
  return Screening{Ref{"r-0a1b"},
                   ScopeName{"strict"},
                   std::move(policy),
                   {Turn{Speaker::SystemSpeaker, "Be brief."},
                    Turn{Speaker::UserSpeaker, "Hi \"you\"\n\tthere \xc3\xa9\x1b"},
                    Turn{Speaker::AssistantSpeaker, ""}},
                   someFindings()};
}

inline Config smallConfig() {
  Config c;
  c.cfgPort = 8123;
  c.cfgBackends = {BackendSpec{BackendLabel{"claude"}, llm::CliBackend{llm::LlmCli::ClaudeCli}}};
  c.cfgScopes[ScopeName{"strict"}] = Scope{{readAnywhere()}, std::nullopt};
  // The grant uses the backend label and the scope name entered just above, so the names in this
  // config resolve within it. Change them together.
  c.cfgSites = {
      Site{origin("http://localhost:3000"),
           {Grant{BackendLabel{"claude"}, ScopeName{"strict"}, std::nullopt, std::nullopt}},
           false,
           std::nullopt}};
  return c;
}

// Every alternative once and every ruling, in declared order.
inline std::vector<Event> allEvents() {
  // One origin serves the site events, so that a test can compare eventOrigin() with a single
  // value.
  const Origin site = origin("http://localhost:3000");
  const llm::ProfileRef runs{"claude-restricted", 3, {readAnywhere(), writeInWorkdir()}};
  std::vector<Event> events = {
      ConfigLoaded{at(0), FromFile{"C:\\cfg\\\"x\".json"}, smallConfig()},
      ConfigRejected{at(1), BuiltIn{}, "port: 0 is not a port"},
      RequestAdmitted{at(2), site, BackendLabel{"claude"}, ScopeName{"strict"}, runs},
      RequestRefused{at(3), site, BackendLabel{"codex"}, Refusal::NeedsAcceptance},
      RequestFinished{at(4, 250'000'000'000), site, BackendLabel{"claude"}, Failed{"timed-out"},
                      120, 0, -1},
      RequestFinished{at(4), site, BackendLabel{"claude"}, Answered{}, 5, 7, 1200},
      AccessGranted{at(5), site,
                    Grant{BackendLabel{"claude"}, ScopeName{"strict"}, runs, std::string("p")},
                    Lasting::Persisted},
      AccessRefused{at(6), site, ""},
      AccessRevoked{at(7), site, Lasting::ThisRun},
      AccessBlocked{at(8), site, Lasting::Persisted},
      AccessRequested{at(9), site, {}, {}},
      AccessUnservable{at(10),
                       site,
                       {BackendLabel{"claude"}, BackendLabel{"ollama"}},
                       {readAnywhere(), writeInWorkdir()},
                       "no backend can"},
      AccessLapsed{at(11), site},
      BackendsAdded{at(12),
                    {BackendSpec{BackendLabel{"local"},
                                 llm::ServerBackend{llm::ServerEndpoint{
                                     llm::Protocol::OllamaChat, "http://127.0.0.1:11434",
                                     std::nullopt, std::string("llama3"), std::nullopt}}}}},
      BackendsRefused{at(13), "a backend called claude exists"},
      ScopeSet{at(14), ScopeName{"wide"}, Scope{{readAnywhere()}, std::string("open")}},
      ScopeRemoved{at(15), ScopeName{"wide"}},
      ScopeRefused{at(16), "no scope"},
      ConfigProbed{at(17), "/home/u/.config/x.json", Writable{}},
      ConfigProbed{at(17), "/etc/x.json", Unwritable{"the file is read-only"}},
      ConfigWritten{at(18), "/home/u/.config/x.json"},
      ConfigWriteFailed{at(19), "/x.json", "permission denied"},
      AskAnswered{at(21), site, Ref{"r-0a1b"}, AskAnswer::AskLapsed},
      AttemptRefused{at(22), FromOrigin{origin("https://example.com")}},
      AttemptRefused{at(22), NoOrigin{}},
      AttemptRefused{at(22), BadHost{}},
      AttemptRefused{at(22), MalformedOrigin{}},
      AttemptRefused{at(22), AskedForNothing{site}},
      Summarized{at(23), at(59, 1), EventClass::Refusals, 0},
      GatewayStarted{at(24), programBuild()},
      GatewayStarted{at(25), std::nullopt},
  };
  // These follow at(25) although they carry at(20), so the list is not sorted by time.
  for (Ruling ruling :
       {Ruling::Allowed, Ruling::Warned, Ruling::Asked, Ruling::Unscreened, Ruling::Flagged})
    events.push_back(RequestJudged{at(20), site, BackendLabel{"claude"}, ruling, screening()});
  // Differs from the Allowed entry above only in its missing policy, which is enough to keep the
  // two unequal.
  events.push_back(RequestJudged{at(20), site, BackendLabel{"claude"}, Ruling::Allowed,
                                 screening(std::nullopt)});
  return events;
}

} // namespace gateway::samples
