#pragma once

// A history shaped like a long-running gateway's, shared by the benchmarks that fold, read or
// explain one.

#include "Gateway/Config/Builtin.hpp"
#include "Gateway/Decider.hpp"

#include <string>
#include <vector>

namespace gateway::bench {

inline Origin site(int n) {
  std::string text = "https://site";
  text += std::to_string(n);
  text += ".test";
  return *parseOrigin(text);
}

// A history shaped like a long-running gateway's: runs of 10,000 events, each starting with
// a start, a load and a probe; mostly admitted, judged and finished requests, with access
// requests and grants, questions and their answers, and now and then a saved grant with its
// write.
inline std::vector<Event> history(std::size_t count) {
  const Config &config = builtInConfig();
  const BackendLabel backend{"ollama"};
  const ScopeName scope{"strict"};
  std::vector<Event> events;
  events.reserve(count);
  UtcTime t = utcTime(2026, 1, 1, 0, 0, 0);
  for (std::size_t i = 0; events.size() < count; ++i) {
    t = timeAfter(t, Duration::fromPicoseconds(250'000'000'000));
    const Origin o = site(static_cast<int>(i % 50));
    Ref ref{"r"};
    ref.text += std::to_string(i);
    const std::size_t step = i % 10'000;
    if (step == 0) {
      events.push_back(GatewayStarted{t, programBuild()});
      events.push_back(ConfigLoaded{t, FromFile{"/c.json"}, config});
      events.push_back(ConfigProbed{t, "/c.json", Writable{}});
    } else if (step % 1000 == 1) {
      events.push_back(AccessGranted{t, o, Grant{backend, scope, std::nullopt, std::nullopt},
                                     Lasting::Persisted});
      events.push_back(ConfigWritten{t, "/c.json"});
    } else if (step % 50 == 2) {
      events.push_back(AccessRequested{t, o, {backend}, {}});
      events.push_back(
          AccessGranted{t, o, Grant{backend, scope, std::nullopt, std::nullopt}, Lasting::ThisRun});
    } else if (step % 50 == 3) {
      Screening s{ref, scope, std::nullopt, {Turn{Speaker::UserSpeaker, "question"}}, {}};
      events.push_back(RequestJudged{t, o, backend, Ruling::Asked, std::move(s)});
      events.push_back(AskAnswered{t, o, ref, AskAnswer::AskAllowed});
    } else {
      events.push_back(RequestAdmitted{t, o, backend, scope, {}});
      events.push_back(RequestJudged{t, o, backend, Ruling::Allowed,
                                     Screening{ref, scope, std::nullopt, {}, {}}});
      events.push_back(RequestFinished{t, o, backend, Answered{}, 120, 800, 950});
    }
  }
  events.resize(count);
  return events;
}

} // namespace gateway::bench
