/*
 * Runs the observing and discovering code on fake carriers, so that no network, program or
 * credential is touched. One test checks what is passed to the program runner and how its output
 * is cut to an excerpt; the other runs the whole catalogue with every carrier failing and checks
 * the findings.
 */
#include "Llm/Discover/Observe.hpp"
#include "Llm/Discover/Catalogue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace llm {
namespace {

// Carriers that fail every request and credential and run programs by the given answer.
LlmCarriers
fakeCarriers(std::function<std::expected<ProgramOutput, LlmError>(const Invocation &)> run) {
  return LlmCarriers{[](const HttpRequest &) -> HttpOutcome {
                       return std::unexpected(LlmError{Transport{}, "refused"});
                     },
                     std::move(run),
                     [](const CredentialRef &) -> std::expected<Secret, LlmError> {
                       return std::unexpected(LlmError{NoCredential{}, "K is not set"});
                     },
                     [](const std::vector<std::string> &) { return std::vector<std::string>{}; }};
}

TEST(ObserveLook, TheOutputExcerptIsStandardOutputThenErrorCutByCharacters) {
  const std::string e = "\xC3\xA9";
  // Each round adds two characters in three bytes, so exact is 4096 characters but 6144 bytes. A
  // cut counted in bytes would shorten it.
  std::string exact;
  for (int i = 0; i < 2048; ++i)
    exact += e + "x";
  struct Case {
    ProgramOutput out;
    std::string excerpt;
  };
  // The limit of 4096 covers both streams joined: 4095 o's leave room for one character of
  // standard error, and the two-byte é is kept whole.
  const std::vector<Case> cases = {
      {{2, "", "only stderr"}, "only stderr"},
      {{0, std::string(5000, 'o'), "err"}, std::string(4096, 'o')},
      {{0, std::string(4095, 'o'), e + "rr"}, std::string(4095, 'o') + e},
      {{0, exact, ""}, exact},
  };
  for (const auto &c : cases) {
    const LlmCarriers carriers = fakeCarriers([&](const Invocation &inv) {
      EXPECT_EQ(inv.invCwd, "/work");
      EXPECT_EQ(inv.invStdin, "");
      EXPECT_EQ(inv.invArguments, textArguments({"--version"}));
      return c.out;
    });
    EXPECT_EQ(observeLook(carriers, "/work", Look{LookRunning{"p", {"--version"}}}),
              (Observation{std::nullopt, Ran{c.out.outExit, c.excerpt}, std::nullopt}));
  }
}

TEST(Discover, TheCatalogueGivesFiveFindingsInNameOrder) {
  // Atomic, so that the count stays right if the runner is called from several threads.
  std::atomic<int> runs = 0;
  const LlmCarriers carriers = fakeCarriers([&](const Invocation &) {
    ++runs;
    return std::expected<ProgramOutput, LlmError>(std::unexpect, LlmError{Transport{}, "gone"});
  });
  const auto findings = discoverTogether(carriers, ".", catalogue());
  std::vector<std::string> names;
  for (const auto &f : findings) {
    names.push_back(f.findingProbe);
    EXPECT_TRUE(std::holds_alternative<Missed>(f.findingOutcome)) << show(f);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"agy", "claude", "codex", "ollama", "vllm"}));
  // Index 3 is ollama in name order. The reason gives the error's kind, Transport, and not its
  // text "refused".
  EXPECT_EQ(findings[3].findingOutcome, (Outcome{Missed{Failed{{"no answer: Transport"}}}}));
  EXPECT_EQ(runs, 3);
}

} // namespace
} // namespace llm
