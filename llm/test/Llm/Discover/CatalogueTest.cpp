/*
 * Checks the built-in discovery data: which checks and probes exist, what they look like as JSON,
 * and that catalogue() hands out one shared object even when threads race for it. Probes refer to
 * checks by name, and a name without a definition makes the data unsound. For built-in data that
 * ends the process, which a death test observes.
 */
#include "Llm/Discover/Catalogue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>

namespace llm {
namespace {

// A death test's pattern that matches the text exactly as written.
std::string literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The set includes the backslash itself, so one in the message is matched as a backslash and
    // not taken as the start of an escape. A name like a.cpp becomes a\.cpp.
    if (std::string_view("\\.[]{}()*+?^$|").find(c) != std::string_view::npos)
      out += '\\';
    out += c;
  }
  return out;
}

template <class V> std::vector<std::string> names(const std::map<std::string, V> &map) {
  std::vector<std::string> out;
  // A std::map is walked in key order, so the result is sorted however the map was filled.
  for (const auto &[name, value] : map)
    out.push_back(name);
  return out;
}

TEST(Catalogue, IsSoundAndWalkedInNameOrder) {
  const Discovery &c = catalogue();
  EXPECT_EQ(names(c.discoveryChecks().byName),
            (std::vector<std::string>{"agy-cli", "claude-cli", "codex-cli", "listing"}));
  EXPECT_EQ(names(c.discoveryProbes()),
            (std::vector<std::string>{"agy", "claude", "codex", "ollama", "vllm"}));
  // Passing the finished parts through the soundness check again must accept them and change
  // nothing.
  EXPECT_EQ(soundDiscovery(c.discoveryChecks(), c.discoveryProbes()), c);
  // An empty configuration leaves the built-in data as it is.
  EXPECT_EQ(effectiveDiscovery(c, emptyDiscoveryConfig), c);
  // Compares addresses, not contents: a second call must return the same object.
  EXPECT_EQ(&catalogue(), &c);
}

TEST(Catalogue, ChecksAndProbesAsBuiltIn) {
  const Discovery &c = catalogue();
  // Exit code 0 alone satisfies the check for agy, while those for claude and codex also want a
  // known text on standard output.
  EXPECT_EQ(writeJson(checksToJson(c.discoveryChecks())),
            R"({"agy-cli":{"exit-is":0},)"
            R"("claude-cli":{"all":[{"exit-is":0},{"stdout-contains":"Claude Code"}]},)"
            R"("codex-cli":{"all":[{"exit-is":0},{"stdout-contains":"codex-cli"}]},)"
            R"("listing":{"all":[{"status":200},"lists-models"]}})");
  // The map is const, so at() is used; a missing probe throws and fails the test.
  const auto probe = [&](const char *name) {
    return writeJson(probeToJson(c.discoveryProbes().at(name)));
  };
  EXPECT_EQ(probe("ollama"), R"({"check":{"check":"listing"},"host":"127.0.0.1","kind":"server",)"
                             R"("offer":{"label":"ollama"},"ports":[11434],"protocol":"ollama"})");
  EXPECT_EQ(probe("vllm"), R"({"check":{"check":"listing"},"host":"127.0.0.1","kind":"server",)"
                           R"("offer":{"label":"vllm"},"path":"/v1","ports":[8000],)"
                           R"("protocol":"openai"})");
  EXPECT_EQ(probe("claude"), R"({"args":["--version"],"check":{"check":"claude-cli"},)"
                             R"("cli":"claude","kind":"program","offer":{"label":"claude"},)"
                             R"("program":"claude"})");
  EXPECT_EQ(probe("agy"), R"({"args":["--version"],"check":{"check":"agy-cli"},"cli":"agy",)"
                          R"("kind":"program","offer":{"label":"agy"},"program":"agy"})");
  EXPECT_EQ(probe("codex"), R"({"args":["--version"],"check":{"check":"codex-cli"},)"
                            R"("cli":"codex","kind":"program","offer":{"label":"codex"},)"
                            R"("program":"codex"})");
}

TEST(Catalogue, FirstUseFromManyThreadsGivesOneValue) {
  // Sized before the threads start, so the slots never move, and each thread writes only to its
  // own.
  std::vector<const Discovery *> seen(8);
  std::vector<std::thread> threads;
  for (auto &slot : seen)
    threads.emplace_back([&slot] { slot = &catalogue(); });
  // All threads must be joined before the slots are read, otherwise the reads would race with the
  // writes.
  for (auto &t : threads)
    t.join();
  for (const auto *p : seen)
    EXPECT_EQ(p, &catalogue());
}

TEST(Catalogue, BrokenBuiltInDataIsAFaultOfTheProgram) {
  // Names a check that the map below does not define. The quote in its name shows that the message
  // escapes it, as a\"b. In the expected pattern only the line number is left open, so the test
  // survives lines moving.
  const Probe probe = ProbeProgram{
      ProgramProbe{"agy", {"--version"}, LlmCli::AgyCli, Check{Named{"a\"b"}}, Offer{"agy", {}}}};
  // The place reported is the caller's.
  EXPECT_DEATH(
      builtInDiscovery({{"x", Check{ExitIs{1}}}, {"x", Check{ExitIs{0}}}}, {{"agy", probe}}),
      literal("CatalogueTest.cpp:") + "[0-9]+: " +
          literal("Llm.Discover.Catalogue is not sound: "
                  R"("the probe agy uses the check a\"b, which is not defined")"));
  // A later entry of a name replaces an earlier one.
  const auto d = builtInDiscovery({{"x", Check{ExitIs{1}}}, {"x", Check{ExitIs{0}}}}, {});
  EXPECT_EQ(d.discoveryChecks().byName, (CheckMap{{"x", Check{ExitIs{0}}}}));
}

} // namespace
} // namespace llm
