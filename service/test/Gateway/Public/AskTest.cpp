// Asking the backend once a question may run: its answer, its counts and its one `Finish`.

#include "../PublicAppFixture.hpp"

namespace gateway::testing_public {
namespace {

// A question and an answer of a few characters or of megabytes (read, counted and written off
// the loop, and judged there after its screener when the site has one): the page gets the same
// bytes of the model's answer, and the history the same counts.
TEST_F(PublicAppTest, LargeQuestionsAndAnswersAreAnsweredAndCountedAsSmallOnes) {
  serve();
  for (const std::size_t pieces : {std::size_t{1}, std::size_t{1} << 17})
    for (const std::string &site : {siteA, std::string("https://ask.test")}) {
      SCOPED_TRACE(std::to_string(pieces) + " from " + site);
      std::string asked, content = R"({"t":")";
      for (std::size_t i = 0; i < pieces; ++i) {
        asked += "ab \\u00e9\\n\\u4e2d "; // "ab é", a line feed, "中 ": 7 characters
        content += "xy\u00e9\\n\u4e2d";   // 6 characters in 9 bytes
      }
      content += R"("})";
      ollamaContent = content;
      const std::size_t before = history().size();
      const Reply reply = call("POST", "/v1/ask", site, questionAbout(asked));
      ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 200);
      std::string expected = R"({"content":)";
      llm::writeJsonString(expected, content);
      EXPECT_TRUE(reply.body == expected + "}") << reply.body.substr(0, 200);
      EXPECT_EQ(
          kindsAfter(before),
          (std::vector<std::string>{"request-admitted", "request-screened", "request-finished"}));
      const auto finished = std::get<RequestFinished>(history().back());
      EXPECT_EQ(finished.asked, static_cast<std::int64_t>(7 * pieces));
      EXPECT_EQ(finished.answered, static_cast<std::int64_t>(6 * pieces + 8));
    }
}

TEST_F(PublicAppTest, AQuestionWhoseBackendFailsIsFinishedOnceWithTheFailure) {
  serve();
  backendFails = true;
  Reply reply = call("POST", "/v1/ask", siteA, question);
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"("kind":"http-status")"), std::string::npos) << reply.body;
  auto finished = std::get<RequestFinished>(history().back());
  EXPECT_EQ(finished.outcome, Outcome{Failed{"http-status"}});
  EXPECT_EQ(finished.answered, 0);

  providerThrows = true;
  const std::size_t before = history().size();
  reply = call("POST", "/v1/ask", siteA, question);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(kindsAfter(before),
            (std::vector<std::string>{"request-admitted", "request-screened", "request-finished"}));
  finished = std::get<RequestFinished>(history().back());
  EXPECT_EQ(finished.outcome, Outcome{Failed{"exception"}});
  EXPECT_EQ(finished.asked, 8);
}

} // namespace
} // namespace gateway::testing_public
