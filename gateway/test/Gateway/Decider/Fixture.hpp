/*
 * Builds the values the decider's tests start from, through short helpers that fill in the parts a
 * test does not care about. config() puts the named backends, scopes and sites together, share()
 * freezes the result behind a pointer to const, and loaded() places that pointer in a State. Tests
 * refer to entries by name, and partly by position, so changing an entry here can change what they
 * check.
 */
#pragma once

// A small configuration the decider's tests share: two model servers that need no
// acceptance, one agent that does, a site granted a server, a blocked site, and a policy that
// asks the person on one category.

#include "Gateway/Config.hpp"
#include "Gateway/Config/Builtin.hpp"
#include "Gateway/Config/Edits.hpp"
#include "Gateway/Config/Grants.hpp"
#include "Gateway/Config/Write.hpp"
#include "Gateway/Decider/State.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway::fixture {

inline Origin origin(std::string_view text) {
  auto o = parseOrigin(text);
  EXPECT_TRUE(o.has_value()) << text;
  return o.value_or(*parseOrigin("http://x"));
}

// 2026-03-01 at the given time of day.
inline UtcTime at(unsigned hour, unsigned minute = 0, unsigned second = 0,
                  std::int64_t picoseconds = 0) {
  return utcTime(2026, 3, 1, hour, minute, second, picoseconds);
}
// The two amounts are added up in picoseconds, so a test can stand right at a deadline:
// seconds(at(9), 119, 999'999'999'999) is one picosecond before 09:02:00.
inline UtcTime seconds(const UtcTime &from, std::int64_t s, std::int64_t ps = 0) {
  return timeAfter(from, Duration::fromPicoseconds(s * picosecondsPerSecond + ps));
}

inline BackendLabel label(std::string text) { return BackendLabel{std::move(text)}; }
// Order and duplicates are kept as given; the tests of offered backends and of label order depend
// on it.
inline std::vector<BackendLabel> labels(std::initializer_list<std::string_view> texts) {
  std::vector<BackendLabel> out;
  for (auto t : texts)
    out.push_back(BackendLabel{std::string(t)});
  return out;
}

inline const llm::BackendKind ollamaKind = llm::ServerBackend{llm::ServerEndpoint{
    llm::Protocol::OllamaChat, "http://127.0.0.1:11434", std::nullopt, std::nullopt, std::nullopt}};
inline const llm::BackendKind remoteKind = llm::ServerBackend{llm::ServerEndpoint{
    llm::Protocol::OpenAIChat, "http://127.0.0.1:8080/v1", std::nullopt, "big", std::nullopt}};
inline const llm::BackendKind claudeKind = llm::CliBackend{llm::LlmCli::ClaudeCli};

inline BackendSpec spec(std::string name, llm::BackendKind kind) {
  return BackendSpec{BackendLabel{std::move(name)}, std::move(kind)};
}

// Nothing is checked against config(), so a test can also make a grant for a backend or scope that
// does not exist there.
inline Grant grant(std::string backend, std::string scope = "strict",
                   std::optional<llm::ProfileRef> accepted = std::nullopt,
                   std::optional<std::string> policy = std::nullopt) {
  return Grant{BackendLabel{std::move(backend)}, ScopeName{std::move(scope)}, std::move(accepted),
               std::move(policy)};
}

inline const llm::Power readAnywhere{llm::CliTool::ReadFiles, llm::Anywhere{}};

// The profile the agent runs with under "reading": what a person accepts for it.
inline llm::ProfileRef claudeReading() {
  // The scope passed here must equal "reading" in config(). If one changes without the other, the
  // reference may no longer match the profile worked out for a grant, which would then count as
  // stale.
  const auto profile =
      profileUnderScope(claudeKind, {readAnywhere}, Scope{{readAnywhere}, std::string("careful")});
  EXPECT_TRUE(profile.has_value());
  // If no profile came back, the failure is already recorded and an empty profile lets the caller
  // go on.
  const llm::Profile p = profile.value_or(llm::Profile{"", 0, {}});
  return llm::ProfileRef{p.profileId, p.profileVersion, p.profilePower};
}

inline const Origin siteA = origin("https://a.test");
inline const Origin siteB = origin("https://b.test");
inline const Origin siteC = origin("https://c.test");
inline const Origin blockedSite = origin("https://blocked.test");

inline Config config() {
  Config c;
  c.cfgBackends = {spec("ollama", ollamaKind), spec("remote", remoteKind),
                   spec("claude", claudeKind)};
  c.cfgScreeners["words"] = PatternsSpec{{{Category{"bad"}, {"badword"}}}};
  c.cfgPolicies["open"] = Policy{};
  // The only rule in the configuration: it ties the "words" screener's category "bad" to Ask, with
  // 0.5 as its score.
  c.cfgPolicies["careful"] =
      Policy{{}, {PolicyRule{Rule{"words", Category{"bad"}, Score{0.5}, Action::Ask}, false}}, {}};
  c.cfgScopes[ScopeName{"strict"}] = Scope{{}, std::nullopt};
  c.cfgScopes[ScopeName{"watched"}] = Scope{{}, std::string("careful")};
  c.cfgScopes[ScopeName{"reading"}] = Scope{{readAnywhere}, std::string("careful")};
  // Order matters: a test changes the blocked site through cfgSites[1], so a new site belongs
  // after these two.
  c.cfgSites = {Site{siteA, {grant("ollama")}, false, std::nullopt},
                Site{blockedSite, {}, true, std::string("no")}};
  return c;
}

// The pointer is to a const value, so a test that wants a different configuration copies it,
// changes the copy and shares that.
inline ConfigPtr share(Config c) { return std::make_shared<const Config>(std::move(c)); }

// The state with the configuration loaded (and written), nothing else.
inline State loaded(Config c = config()) {
  State s;
  s.stConfig = share(std::move(c));
  // Both members hold the same pointer, so the state starts with nothing left to save.
  s.stWritten = s.stConfig;
  return s;
}

// The conversation is one fixed user turn, "hello", which the tests expect to find again in the
// question kept from this screening.
inline Screening screening(std::string ref, std::string scope, Findings findings = {},
                           std::optional<std::string> policy = std::nullopt) {
  return Screening{Ref{std::move(ref)},
                   ScopeName{std::move(scope)},
                   std::move(policy),
                   {Turn{Speaker::UserSpeaker, "hello"}},
                   std::move(findings)};
}

inline Findings scored(std::string screener, std::string category, double score) {
  Findings f;
  f.foundScores.emplace(ScoreKey{std::move(screener), Category{std::move(category)}}, Score{score});
  return f;
}

} // namespace gateway::fixture
