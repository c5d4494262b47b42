#include "Llm/Discover/Discovery.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace llm {
namespace {

Check check(auto alternative) { return Check{std::move(alternative)}; }

TEST(DiscoveryJson, EveryCheckForm) {
  const Check notResolves = check(Not{std::make_shared<const Check>(check(Resolves{}))});
  struct Case {
    Check check;
    std::string text;
  };
  const std::vector<Case> cases = {
      {check(Status{200}), R"({"status":200})"},
      {check(ListsModels{}), R"("lists-models")"},
      {check(ModelsInclude{"m"}), R"({"models-include":"m"})"},
      {check(ExitIs{-1}), R"({"exit-is":-1})"},
      {check(StdoutContains{"v"}), R"({"stdout-contains":"v"})"},
      {check(Resolves{}), R"("resolves")"},
      {check(AllOf{{check(Named{"b"}), check(Named{"a"})}}),
       R"({"all":[{"check":"b"},{"check":"a"}]})"},
      {check(AnyOf{{}}), R"({"any":[]})"},
      {notResolves, R"({"not":"resolves"})"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(writeJson(checkToJson(c.check)), c.text);
  EXPECT_EQ(notResolves, check(Not{std::make_shared<const Check>(check(Resolves{}))}));
  EXPECT_NE(notResolves, check(Not{std::make_shared<const Check>(check(ListsModels{}))}));
}

TEST(DiscoveryJson, ProbesLeaveOutWhatIsFalseEmptyOrAbsent) {
  const Probe atUrl =
      ProbeServer{ServerProbe{Protocol::OllamaChat, AtUrl{"http://h"}, false, false, std::nullopt,
                              Check{ListsModels{}}, Offer{"o", std::nullopt}}};
  EXPECT_EQ(writeJson(probeToJson(atUrl)),
            R"({"check":"lists-models","kind":"server","offer":{"label":"o"},"protocol":"ollama",)"
            R"("url":"http://h"})");
  const Probe onPorts =
      ProbeServer{ServerProbe{Protocol::OpenAIChat, OnPorts{"host", {8000, 11434}, ""}, true, false,
                              FromEnv{"K"}, Check{Resolves{}}, Offer{"v", ""}}};
  EXPECT_EQ(writeJson(probeToJson(onPorts)),
            R"({"check":"resolves","credential":{"env":"K"},"host":"host","kind":"server",)"
            R"("offer":{"label":"v","model":""},"ports":[8000,11434],"protocol":"openai",)"
            R"("remote":true})");
  const Probe program =
      ProbeProgram{ProgramProbe{"agy", {}, LlmCli::AgyCli, Check{ExitIs{0}}, Offer{"a", {}}}};
  EXPECT_EQ(writeJson(probeToJson(program)),
            R"({"args":[],"check":{"exit-is":0},"cli":"agy","kind":"program",)"
            R"("offer":{"label":"a"},"program":"agy"})");
  EXPECT_EQ(writeJson(discoveryConfigToJson(emptyDiscoveryConfig)), "{}");
  EXPECT_EQ(writeJson(discoveryConfigToJson(
                DiscoveryConfig{{{"c", Check{Resolves{}}}}, {{"p", program}}, {"x", "x"}})),
            R"({"checks":{"c":"resolves"},"disable":["x","x"],"probes":{"p":)" +
                writeJson(probeToJson(program)) + "}}");
}

} // namespace
} // namespace llm
