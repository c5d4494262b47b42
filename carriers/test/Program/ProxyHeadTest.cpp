// The head that a run's proxy sends on for a plain request, and the heads that it refuses: those
// that the next hop could read otherwise than the proxy does, and those whose body's end it
// cannot tell as HTTP/1.1 tells it.

#include "Program/ProxyHead.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace llm {
namespace {

TEST(RewriteHead, AHeadGoesOnWithItsTargetsHostAndOneFramingOrIsRefused) {
  const HeadRoute route{"http://203.0.113.7:80/a", "outside.test:80",
                        "Proxy-Authorization: Basic eDp5\r\n"};
  const std::string unframed = "The request's head does not tell where its body ends.";
  const std::string coded = "The request's body is coded otherwise than in chunks alone, which "
                            "this proxy does not pass on.";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string chunks = "2\r\nok\r\n0\r\n\r\n";
  const std::string next = "GET http://127.0.0.1:22/ HTTP/1.1\r\n\r\n";
  struct Case {
    std::string name, fields;
    // What goes on of the fields, or the refusal's sentence; and of the body, what goes on.
    std::string sent, sentence, body;
  };
  const std::vector<Case> cases{
      {"a Host that differs from the target", "Host: 127.0.0.1:22\r\nAccept: */*\r\n",
       "Accept: */*\r\n", "", ""},
      {"no Host", "Accept: */*\r\n", "Accept: */*\r\n", "", ""},
      {"two Hosts", "Host: outside.test:80\r\nHost: 127.0.0.1\r\n", "", unframed, ""},
      {"a length", "Content-Length: 2\r\n", "Content-Length: 2\r\n", "", "ok"},
      {"the same length twice", "Content-Length: 2\r\nContent-Length: 2\r\n",
       "Content-Length: 2\r\n", "", "ok"},
      {"two lengths", "Content-Length: 2\r\nContent-Length: 3\r\n", "", unframed, ""},
      {"chunks", "Transfer-Encoding: Chunked\r\n", "Transfer-Encoding: Chunked\r\n", "", chunks},
      {"a length beside chunks", "Content-Length: 40\r\n" + chunked, chunked, "", chunks},
      {"a coding that is not chunked", "Transfer-Encoding: gzip\r\n", "", unframed, ""},
      {"chunks after another coding", "Transfer-Encoding: gzip, chunked\r\n", "", coded, ""},
      {"chunks after identity", "Transfer-Encoding: identity, chunked\r\n", "", coded, ""},
      {"chunks named twice", "Transfer-Encoding: chunked, chunked\r\n", "", coded, ""},
      {"two codings' fields", chunked + chunked, "", coded, ""},
      {"Connection names the length", "Content-Length: 2\r\nConnection: content-length\r\n", "",
       unframed, ""},
      {"Connection names the coding", chunked + "Connection: close, Transfer-Encoding\r\n", "",
       unframed, ""},
      {"Connection names a field of this hop", "Connection: X-Hop\r\nX-Hop: 1\r\nAccept: */*\r\n",
       "Accept: */*\r\n", "", ""},
      {"the agent's credentials for this proxy", "Proxy-Authorization: Basic YQ==\r\n", "", "", ""},
      {"a folded line", "Accept: */*\r\n " + chunked, "", unframed, ""},
      {"a CR in a name", "X\rY: 1\r\n", "", unframed, ""},
      {"a space before a colon", "Transfer-Encoding : chunked\r\n", "", unframed, ""},
      {"a control byte in a name", "Transfer-Encoding\v: chunked\r\n", "", unframed, ""},
      {"a slash in a name", "Content/Length: 2\r\n", "", unframed, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto rewritten =
        rewriteHead("POST http://outside.test/a HTTP/1.1\r\n" + c.fields + "\r\n", route);
    if (!c.sentence.empty()) {
      ASSERT_FALSE(rewritten);
      EXPECT_EQ(rewritten.error().status, "400 Bad Request");
      EXPECT_EQ(rewritten.error().sentence, c.sentence);
      continue;
    }
    ASSERT_TRUE(rewritten) << rewritten.error().sentence;
    EXPECT_EQ(rewritten->head,
              "POST http://203.0.113.7:80/a HTTP/1.1\r\nHost: outside.test:80\r\n" + c.sent +
                  "Proxy-Authorization: Basic eDp5\r\nConnection: close\r\n\r\n");
    std::string body;
    EXPECT_EQ(rewritten->end(c.body + next, body), GateSays::Done);
    EXPECT_EQ(body, c.body) << "nothing after the body goes on";
  }
}

} // namespace
} // namespace llm
