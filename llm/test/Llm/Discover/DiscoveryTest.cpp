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

TEST(DiscoveryLooks, OneConnectionPerPortAndOneRunPerProgram) {
  const Probe server = ProbeServer{
      ServerProbe{Protocol::OllamaChat, OnPorts{"127.0.0.1", {8000, 8000, 11434}, ""}, false, false,
                  std::nullopt, Check{ListsModels{}}, Offer{"ollama", std::nullopt}}};
  std::vector<std::string> urls;
  for (const auto &look : probeLooks(server))
    urls.push_back(std::get<LookAtServer>(look).connection.connEndpoint.endpointUrl);
  EXPECT_EQ(urls, (std::vector<std::string>{"http://127.0.0.1:8000", "http://127.0.0.1:8000",
                                            "http://127.0.0.1:11434"}));
  EXPECT_EQ(portUrl("localhost", 8000, "/v1"), "http://localhost:8000/v1");
  const Probe program = ProbeProgram{
      ProgramProbe{"codex", {}, LlmCli::CodexCli, Check{ExitIs{0}}, Offer{"codex", "m"}}};
  const auto looks = probeLooks(program);
  ASSERT_EQ(looks.size(), 1u);
  EXPECT_EQ(looks[0], (Look{LookRunning{"codex", {}}}));
  EXPECT_EQ(offerOfLook(program, looks[0]), (Offered{OfferProgram{"codex", LlmCli::CodexCli}}));
  EXPECT_EQ(offerOfLook(server, looks[0]), std::nullopt);
}

} // namespace
} // namespace llm
