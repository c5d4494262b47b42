#include "Gateway/Control.hpp"

#include <gtest/gtest.h>

namespace gateway::control {
namespace {

Origin origin(std::string_view text) { return *parseOrigin(text); }

template <class F> auto bodyOf(const F &read, std::string_view text) {
  return readControlBody(read, text);
}

// Every text is refused by the reader, whatever the reason.
template <class F> void expectRefused(const F &read, const std::vector<std::string> &texts) {
  for (const auto &text : texts)
    EXPECT_FALSE(bodyOf(read, text)) << text;
}

const llm::ProfileRef profileP{"p", 1, {}};

TEST(ControlBodies, Allow) {
  const AllowBody plain{origin("https://a.example"), BackendLabel{"claude"}, std::nullopt,
                        Lasting::ThisRun, std::nullopt};
  for (const std::string_view text :
       {R"({"origin":"https://a.example","backend":"claude","lasting":"this-run"})",
        R"( {"origin":"  HTTPS://A.Example ","backend":"claude","lasting":"this-run",)"
        R"("scope":null,"accepts":null,"note":1} )"})
    EXPECT_EQ(bodyOf(parseAllowBody, text), plain) << text;

  const AllowBody full{origin("http://localhost:3000"), BackendLabel{""}, std::string(""),
                       Lasting::Persisted, profileP};
  EXPECT_EQ(bodyOf(parseAllowBody,
                   R"({"origin":"http://localhost:3000","backend":"","scope":"",)"
                   R"("lasting":"persisted","accepts":{"profile":"p","version":1}})"),
            full);
  for (const AllowBody &body : {plain, full})
    EXPECT_EQ(bodyOf(parseAllowBody, llm::writeJson(allowBodyToJson(body))), body);
  EXPECT_EQ(llm::writeJson(allowBodyToJson(plain)),
            R"({"backend":"claude","lasting":"this-run","origin":"https://a.example"})");

  const std::string head = R"({"origin":"https://a.example","backend":"b",)";
  expectRefused(parseAllowBody,
                {R"({"origin":"https://a.example/path","backend":"b","lasting":"this-run"})",
                 R"({"origin":null,"backend":"b","lasting":"this-run"})",
                 R"({"origin":"https://a.example","backend":null,"lasting":"this-run"})",
                 R"({"origin":"https://a.example","backend":3,"lasting":"this-run"})", head + "}",
                 head + R"("lasting":null})", head + R"("lasting":"run"})",
                 head + R"("lasting":"This-run"})", head + R"("lasting":" this-run"})",
                 head + R"("lasting":"this-run","scope":4})",
                 head + R"("lasting":"this-run","accepts":"p"})",
                 head + R"("lasting":"this-run","accepts":{"profile":"p","version":1,"note":1}})",
                 head + R"("lasting":"this-run"} x)", "[]", R"("allow")", ""});
}

TEST(ControlBodies, Site) {
  const SiteBody body{origin("https://a.example"), Lasting::Persisted};
  EXPECT_EQ(bodyOf(parseSiteBody, R"({"origin":"https://A.example","lasting":"persisted","x":[]})"),
            body);
  EXPECT_EQ(bodyOf(parseSiteBody, llm::writeJson(siteBodyToJson(body))), body);
  expectRefused(parseSiteBody, {R"({"origin":"https://a.example"})", R"({"lasting":"persisted"})",
                                R"({"origin":"https://a.example","lasting":"Persisted"})"});
}

TEST(ControlBodies, Answer) {
  EXPECT_EQ(bodyOf(parseAnswerBody, R"({"ref":"r-0000abcd","answer":"yes"})"),
            (AnswerBody{"r-0000abcd", true}));
  EXPECT_EQ(bodyOf(parseAnswerBody, R"({"ref":"","answer":"no","x":1})"), (AnswerBody{"", false}));
  EXPECT_EQ(llm::writeJson(answerBodyToJson({"r-1", false})), R"({"answer":"no","ref":"r-1"})");
  expectRefused(parseAnswerBody, {R"({"ref":"r","answer":"Yes"})", R"({"ref":"r","answer":"yes "})",
                                  R"({"ref":"r","answer":"y"})", R"({"ref":"r","answer":true})",
                                  R"({"ref":"r","answer":false})", R"({"ref":"r","answer":null})",
                                  R"({"ref":"r"})", R"({"answer":"yes"})",
                                  R"({"ref":null,"answer":"yes"})", R"({"ref":5,"answer":"yes"})"});
}

TEST(ControlBodies, Scope) {
  const ScopeBody removal{"strict", std::nullopt};
  EXPECT_EQ(bodyOf(parseScopeBody, R"({"name":"strict"})"), removal);
  EXPECT_EQ(bodyOf(parseScopeBody, R"({"name":"strict","scope":null,"note":1})"), removal);
  const ScopeBody empty{"strict", Scope{}};
  EXPECT_EQ(bodyOf(parseScopeBody, R"({"name":"strict","scope":{}})"), empty);
  EXPECT_EQ(bodyOf(parseScopeBody, R"({"name":"strict","scope":{"rights":null,"policy":null}})"),
            empty);
  const ScopeBody set{"", Scope{{llm::Power{llm::CliTool::ReadFiles, llm::Anywhere{}}}, "p"}};
  EXPECT_EQ(bodyOf(parseScopeBody, R"({"name":"","scope":{"rights":[{"tool":"Read"}],)"
                                   R"("policy":"p"}})"),
            set);
  for (const ScopeBody &body : {removal, empty, set})
    EXPECT_EQ(bodyOf(parseScopeBody, llm::writeJson(scopeBodyToJson(body))), body);
  EXPECT_EQ(llm::writeJson(scopeBodyToJson(removal)), R"({"name":"strict","scope":null})");
  expectRefused(parseScopeBody, {R"({"name":"strict","scope":{"rights":[],"note":1}})",
                                 R"({"name":"strict","scope":"open"})", R"({"scope":{}})",
                                 R"({"name":null})", R"({"name":3})"});
}

TEST(ControlBodies, ScreenTest) {
  EXPECT_EQ(bodyOf(parseTestBody, "{}"), control::TestBody{});
  EXPECT_EQ(bodyOf(parseTestBody, R"({"text":null,"ref":null,"scope":null})"), control::TestBody{});
  const control::TestBody full{"s", "r-1", ""};
  EXPECT_EQ(bodyOf(parseTestBody, R"({"scope":"s","ref":"r-1","text":""})"), full);
  EXPECT_EQ(bodyOf(parseTestBody, llm::writeJson(testBodyToJson(full))), full);
  expectRefused(parseTestBody,
                {R"({"text":5})", R"({"ref":true})", R"({"scope":[]})", R"({"text":{}})", "null"});
}

TEST(ControlBodies, AddBackends) {
  EXPECT_EQ(bodyOf(parseAddBody, R"({"backends":[],"note":1})"), AddBody{});
  const auto two = bodyOf(parseAddBody, R"({"backends":[{"label":"c","cli":"claude"},)"
                                        R"({"label":"c","cli":"claude"}]})");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->addBodyBackends.size(), 2u);
  EXPECT_EQ(two->addBodyBackends[0], two->addBodyBackends[1]);
  EXPECT_EQ(two->addBodyBackends[0].specLabel, BackendLabel{"c"});
  EXPECT_EQ(bodyOf(parseAddBody, llm::writeJson(addBodyToJson(*two))), two);
  expectRefused(parseAddBody, {"{}", R"({"backends":null})", R"({"backends":{}})",
                               R"({"backends":[{"label":"c","cli":"claude","note":1}]})",
                               R"({"backends":[{"label":"c","cli":"claude","url":"http://h"}]})",
                               R"({"backends":[7]})"});
}

TEST(ControlBodies, TheAnswerToABodyThatDoesNotRead) {
  EXPECT_EQ(llm::writeJson(unreadableBodyJson()),
            R"({"error":"The request body is not one this route reads."})");
}

TEST(ControlPlanView, WritesAllFourAndReadsBack) {
  const GrantPlanView view{"strict",
                           {"claude", 2, {llm::Power{llm::CliTool::ReadFiles, llm::Anywhere{}}}},
                           true,
                           {"claude, version 2", "can use: Read"}};
  const llm::Json json = grantPlanViewToJson(view);
  EXPECT_EQ(llm::writeJson(json),
            R"({"accepts":{"power":[{"tool":"Read"}],"profile":"claude","version":2},)"
            R"("description":["claude, version 2","can use: Read"],"needsAcceptance":true,)"
            R"("scope":"strict"})");
  EXPECT_EQ(*parseGrantPlanView(llm::JsonCursor(json)), view);
  const GrantPlanView bare{"s", profileP, false, {}};
  EXPECT_EQ(llm::writeJson(grantPlanViewToJson(bare)),
            R"({"accepts":{"profile":"p","version":1},"description":[],"needsAcceptance":false,)"
            R"("scope":"s"})");
  EXPECT_EQ(bodyOf(parseGrantPlanView,
                   R"({"scope":"s","accepts":{"profile":"p","version":1},)"
                   R"("needsAcceptance":false,"description":[],"backend":"b"})"),
            bare);
  expectRefused(parseGrantPlanView,
                {"[]", R"({"accepts":{"profile":"p","version":1}})",
                 R"({"scope":"s","accepts":{"profile":"p","version":1},"needsAcceptance":"true",)"
                 R"("description":[]})",
                 R"({"scope":"s","accepts":{"profile":"p","version":1},"needsAcceptance":true,)"
                 R"("description":"x"})",
                 R"({"scope":"s","accepts":{"profile":"p","version":1,"x":1},)"
                 R"("needsAcceptance":true,"description":[]})"});
}

TEST(ControlStatus, WritesTheProtocolAndReadsWithoutIt) {
  EXPECT_EQ(llm::writeJson(statusToJson(Status{false, 0})),
            R"({"configured":false,"protocol":1,"sites":0})");
  EXPECT_EQ(llm::writeJson(statusToJson(true, 3)), R"({"configured":true,"protocol":1,"sites":3})");
  for (const Status status : {Status{false, 0}, Status{true, 12}})
    EXPECT_EQ(*parseStatus(llm::JsonCursor(statusToJson(status))), status);
  EXPECT_EQ(bodyOf(parseStatus, R"({"configured":true,"sites":3.0,"protocol":2})"),
            (Status{true, 3}));
  expectRefused(parseStatus, {R"({"configured":true})", R"({"configured":true,"sites":2.5})",
                              R"({"configured":"true","sites":1})", R"({"sites":1})"});
  EXPECT_EQ(llm::show(Status{true, 2}), "Status {statusConfigured = True, statusSites = 2}");
}

} // namespace
} // namespace gateway::control
