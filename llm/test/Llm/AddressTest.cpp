/*
 * Checks how a URL is taken apart into scheme, host, port and path, which refusal a bad one gets,
 * and how the parts are written back as text. Tables of inputs go through parseAddress, which
 * gives either an Address or the sentence of a broken rule; addressText turns an Address back into
 * a URL that must parse to the same value. The last tests call the host checks directly, without a
 * URL around the host.
 */
#include "Llm/Address.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

const std::string schemeRule = "a URL begins with http:// or https://";
const std::string charRule = "a URL has no user, query, fragment or space";
const std::string bracketRule = "an address in brackets is closed";
const std::string portRule = "the port is a number from 1 to 65535";
const std::string hostRule = "the host of the URL is not one";

TEST(ParseAddress, RefusalsNameTheFirstRuleBroken) {
  const std::pair<std::string, std::string> cases[] = {
      {"", schemeRule},
      {"http:/host", schemeRule},
      {"ftp://host", schemeRule},
      {" http://host", schemeRule},
      {"HTTP://LocalHost:8080/v1/", schemeRule},
      {"ftp://user@host", schemeRule},
      {"http://a b", charRule},
      {"http://host ", charRule},
      {"http://user@host", charRule},
      {"http://host/?q=1", charRule},
      {"http://host/#top", charRule},
      {"http://host/a b", charRule},
      {"http://[::1", bracketRule},
      {"http://[::1/]", bracketRule},
      {"http://[::1]:0", portRule},
      {"http://[::1]x", portRule},
      {"http://host:65536", portRule},
      {"http://host:", portRule},
      {"http://host:+80", portRule},
      {"http://host:80x", portRule},
      {"http://host:80:90", portRule},
      {"http://host:000080", portRule},
      {"http://::1/", portRule},
      {"http://x://y", portRule},
      {"http://", hostRule},
      {"http://:8080/", hostRule},
      {"http://" + std::string(254, 'a'), hostRule},
      {"http://h\xC3\xB4te", hostRule},
      {"http://host_name", hostRule},
  };
  for (const auto &[url, sentence] : cases) {
    auto got = parseAddress(url);
    // Has to stop the test, since error() must not be read from a result that holds a value.
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_EQ(got.error(), sentence) << url;
  }
}

TEST(ParseAddress, TakesAcceptedUrlsApart) {
  struct Case {
    std::string url;
    Address want;
  };
  // The host is lower-cased and the path kept as written; a port that is not written stays nullopt
  // instead of becoming 80 or 443. The five digits of 08080 read as 8080, while the six of 000080
  // are refused in the test above. The Kelvin literal is split because the "e" after it would
  // otherwise count as one more digit of the hex escape.
  const Case cases[] = {
      {"http://LocalHost:8080/v1/", {"http", "localhost", 8080, "/v1/"}},
      {"https://host", {"https", "host", std::nullopt, ""}},
      {"http://127.0.0.1:11434", {"http", "127.0.0.1", 11434, ""}},
      {"http://host:65535", {"http", "host", 65535, ""}},
      {"http://host:1", {"http", "host", 1, ""}},
      {"http://host:08080", {"http", "host", 8080, ""}},
      {"http://[FE80::1]:443/x", {"http", "[fe80::1]", 443, "/x"}},
      {"http://[::1]", {"http", "[::1]", std::nullopt, ""}},
      {"http://[]", {"http", "[]", std::nullopt, ""}},
      {"http://host/a%20b//c/", {"http", "host", std::nullopt, "/a%20b//c/"}},
      {"http://host/a\tb", {"http", "host", std::nullopt, "/a\tb"}},
      {"http://LOCALHOST", {"http", "localhost", std::nullopt, ""}},
      // U+212A KELVIN SIGN lower-cases to an ASCII "k".
      {"http://\xE2\x84\xAA"
       "ey",
       {"http", "key", std::nullopt, ""}},
      {"http://" + std::string(253, 'a'), {"http", std::string(253, 'a'), std::nullopt, ""}},
  };
  for (const auto &c : cases) {
    auto got = parseAddress(c.url);
    ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.url;
  }
}

TEST(AddressText, WritesTheCanonicalFormThatParsesBack) {
  EXPECT_EQ(addressText({"http", "127.0.0.1", std::nullopt, ""}), "http://127.0.0.1");
  EXPECT_EQ(addressText({"https", "[::1]", 443, "/chat/"}), "https://[::1]:443/chat/");
  auto parsed = parseAddress("http://LocalHost:0080/Chat/");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(addressText(*parsed), "http://localhost:80/Chat/");
  // Compares Address values, not texts, because the written form may differ from the input: port
  // 0080 comes back as 80.
  for (std::string url : {"http://LocalHost:0080/Chat/", "https://[FE80::1]", "http://a:1/x//"}) {
    auto first = parseAddress(url);
    ASSERT_TRUE(first) << url;
    EXPECT_EQ(parseAddress(addressText(*first)), first) << url;
  }
  EXPECT_NE((Address{"http", "h", 80, ""}), (Address{"http", "h", std::nullopt, ""}));
  EXPECT_NE((Address{"http", "h", 80, "/a"}), (Address{"http", "h", 80, "/A"}));
}

TEST(CheckHost, NameAndBracketForms) {
  for (std::string yes :
       {std::string(253, 'a'), std::string("localhost"), std::string("127.0.0.1"),
        std::string("EXAMPLE"), std::string("xn--hte-kna"), std::string("a..b"), std::string("."),
        std::string("-"), std::string("-host-"), std::string("localhost."),
        std::string("999.999.999.999"), std::string("[::1]"), std::string("[FE80::1]"),
        std::string("[zz::1]"), std::string("[]"), std::string("[[::1]]")})
    EXPECT_TRUE(checkHost(yes)) << yes;
  for (std::string no :
       {std::string(""), std::string(254, 'a'), std::string("host_name"), std::string("host name"),
        std::string("h\xC3\xB4te"), std::string("a:b"), std::string("::1"), std::string("[::1"),
        std::string("[::ffff:127.0.0.1]"), std::string("[fe80::1%25eth0]"), std::string("[ ::1]"),
        std::string("[::1]x"), std::string("[")})
    EXPECT_FALSE(checkHost(no)) << no;
}

TEST(LoopbackNames, OnlyTheThreeNamesInAnyAsciiCase) {
  for (std::string yes : {"localhost", "LOCALHOST", "LocalHost", "127.0.0.1", "[::1]"})
    EXPECT_TRUE(isLoopbackHostName(yes)) << yes;
  for (std::string no : {"", "localhost.", " localhost", "localhost:8080", "127.0.0.2", "127.1",
                         "0.0.0.0", "::1", "[0:0:0:0:0:0:0:1]", "[::0001]"})
    EXPECT_FALSE(isLoopbackHostName(no)) << no;
  // isLoopbackHost wants the host in lower case already, as parseAddress leaves it;
  // addressIsLoopback also takes mixed case.
  EXPECT_FALSE(isLoopbackHost("LOCALHOST"));
  EXPECT_TRUE(isLoopbackHost("localhost"));
  EXPECT_TRUE(addressIsLoopback({"https", "LocalHost", 9, "/x"}));
}

} // namespace
} // namespace llm
