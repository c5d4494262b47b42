#include "Gateway/Origin.hpp"

#include "Support/Show.hpp"

#include <gtest/gtest.h>

#include <set>

namespace gateway {
namespace {

Origin origin(std::string_view text) {
  auto o = parseOrigin(text);
  EXPECT_TRUE(o.has_value()) << text << ": " << o.error();
  return o.value_or(*parseOrigin("http://x"));
}

TEST(ParseOrigin, Accepted) {
  const std::pair<std::string, std::string> cases[] = {
      {" HTTP://LocalHost:3000\n", "http://localhost:3000"},
      {"\u00a0https://Example.COM\u3000", "https://example.com"},
      {"https://x:443", "https://x:443"},
      {"http://x:0080", "http://x:80"},
      {"http://x:00080", "http://x:80"},
      {"http://x:65535", "http://x:65535"},
      {"http://[::1]:8443", "http://[::1]:8443"},
      {"http://[::FFFF]", "http://[::ffff]"},
      {"http://999.1.1.1", "http://999.1.1.1"},
      {"http://a..b", "http://a..b"},
      {"http://\u212Aelvin.org", "http://kelvin.org"},
      {"http://" + std::string(253, 'h'), "http://" + std::string(253, 'h')},
  };
  for (const auto &[in, text] : cases)
    EXPECT_EQ(origin(in).text(), text) << in;
  EXPECT_EQ(origin(" HTTP://LocalHost:3000\n"), origin("http://localhost:3000"));
  EXPECT_NE(origin("https://x:443"), origin("https://x"));
}

TEST(ParseOrigin, Refused) {
  const std::string scheme = "a URL begins with http:// or https://";
  const std::string refused = "a URL has no user, query, fragment or space";
  const std::string port = "the port is a number from 1 to 65535";
  const std::string host = "the host of the URL is not one";
  const std::pair<std::string, std::string> cases[] = {
      {"", scheme},
      {"   ", scheme},
      {"ftp://x", scheme},
      {"localhost:3000", scheme},
      {"http://x/", "it has no path"},
      {"http://x/app", "it has no path"},
      {"http://x:80/app", "it has no path"},
      {"http://x\u200b", host},
      {"http://x:80\u200b", port},
      {"http://x:000080", port},
      {"http://x:0", port},
      {"http://x:65536", port},
      {"http://x:", port},
      {"http://x:+80", port},
      {"http://x:8a", port},
      {"http://b_d:99999", port},
      {"http://user@x", refused},
      {"http://x?q", refused},
      {"http://x#f", refused},
      {"http://a b", refused},
      {"http://x/p?q", refused},
      {"http://a\tb", host},
      {"http://[::1", "an address in brackets is closed"},
      {"http://::1", port},
      {"http://", host},
      {"http://:80", host},
      {"http://" + std::string(254, 'h'), host},
      {"http://\u00e9.com", host},
  };
  for (const auto &[in, reason] : cases) {
    const auto got = parseOrigin(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_TRUE(got.error().ends_with("; " + reason + ".")) << in << ": " << got.error();
    EXPECT_TRUE(got.error().starts_with("Not an origin: \"")) << got.error();
  }
}

TEST(ParseOrigin, RefusalQuotesTheInputAsItCame) {
  EXPECT_EQ(parseOrigin("  ").error(),
            "Not an origin: \"  \"; a URL begins with http:// or https://.");
  EXPECT_EQ(parseOrigin("a\"b\\c\td\u00e9").error(),
            "Not an origin: \"a\\\"b\\\\c\\td\\233\"; a URL begins with http:// or https://.");
  EXPECT_EQ(parseOrigin(std::string("http://x\x1b[2K\0", 13)).error(),
            "Not an origin: \"http://x\\ESC[2K\\NUL\"; the host of the URL is not one.");
}

TEST(Origins, OrderAndTextForm) {
  const std::set<Origin> ordered = {origin("https://b"), origin("http://b"), origin("http://a"),
                                    origin("http://a:1")};
  std::vector<std::string> texts;
  for (const auto &o : ordered)
    texts.push_back(o.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"http://a", "http://a:1", "http://b", "https://b"}));
  // Texts held in place and texts shared by copies compare by their bytes alike, and a copy,
  // or what was moved from, keeps its text.
  const Origin shortOne = origin("http://a.b"), longOne = origin("https://a-longer-site.example");
  const Origin again = origin("https://a-longer-site.example");
  EXPECT_EQ(longOne, again);
  EXPECT_NE(longOne, shortOne);
  EXPECT_LT(shortOne, longOne); // "http:" before "https"
  EXPECT_GT(origin("https://b"), longOne);
  Origin moved = longOne;
  const Origin taken = std::move(moved);
  EXPECT_EQ(taken.text(), "https://a-longer-site.example");
  EXPECT_EQ(moved.text(), "https://a-longer-site.example");

  EXPECT_EQ(showOrigin(0, origin("http://localhost:3000")), "Origin \"http://localhost:3000\"");
  EXPECT_EQ(showOrigin(11, origin("http://x")), "(Origin \"http://x\")");
  EXPECT_EQ(showOrigin(10, origin("http://x")), "Origin \"http://x\"");
  EXPECT_EQ(llm::show(std::optional{origin("http://x")}), "Just (Origin \"http://x\")");
}

TEST(OriginJson, ReadAndWrite) {
  const llm::Json good("  HTTP://LocalHost:3000  ");
  const auto read = parseOriginValue(llm::JsonCursor(good));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->text(), "http://localhost:3000");
  EXPECT_EQ(originToJson(*read), llm::Json("http://localhost:3000"));
  EXPECT_EQ(parseOriginValue(llm::JsonCursor(originToJson(*read))), read);

  for (const std::string text : {"http://localhost:3000/app", ""}) {
    const llm::Json bad(text);
    EXPECT_EQ(parseOriginValue(llm::JsonCursor(bad)).error(),
              (llm::JsonFailure{{}, parseOrigin(text).error()}));
  }
  const std::pair<llm::Json, std::string> kinds[] = {
      {llm::Json(3000), "Number"},
      {llm::Json(nullptr), "Null"},
      {llm::Json(true), "Boolean"},
      {llm::Json(llm::JsonObject{}), "Object"},
      {llm::Json(llm::JsonArray{}), "Array"},
  };
  for (const auto &[value, kind] : kinds)
    EXPECT_EQ(parseOriginValue(llm::JsonCursor(value)).error().reason,
              "parsing origin failed, expected String, but encountered " + kind);

  // Inside a document, the location is the member's.
  const llm::Json doc =
      llm::jsonObject({{"sites", llm::JsonArray{llm::jsonObject({{"origin", "http://x/app"}})}}});
  const llm::JsonCursor root(doc);
  const auto &site = (*doc.find("sites")->asArray())[0];
  const auto cursor =
      root.at("sites", *doc.find("sites")).at(0, site).at("origin", *site.find("origin"));
  EXPECT_EQ(parseOriginValue(cursor).error().text(),
            "Error in $.sites[0].origin: " + parseOrigin("http://x/app").error());
}

TEST(Workplaces, FolderNames) {
  EXPECT_EQ(workplaceFolder(SitePlace{origin("http://localhost:3000")}),
            "origin-http_3a__2f__2f_localhost_3a_3000");
  EXPECT_EQ(workplaceFolder(SitePlace{origin("http://127.0.0.1:8080")}),
            "origin-http_3a__2f__2f_127.0.0.1_3a_8080");
  EXPECT_EQ(workplaceFolder(SitePlace{origin("http://[::1]:8443")}),
            "origin-http_3a__2f__2f__5b__3a__3a_1_5d__3a_8443");
  EXPECT_EQ(workplaceFolder(ScreeningPlace{}), "screening");

  const std::pair<std::string, std::string> escapes[] = {
      {"a_b", "a_5f_b"},  {"a.b", "a.b"},     {"a-b", "a-b"},
      {"\t", "_9_"},      {"A9", "A9"},       {"-x.", "-x."},
      {"\u00e9", "_e9_"}, {"\u00fc", "_fc_"}, {"\U0001F600", "_1f600_"},
      {"", ""},
  };
  for (const auto &[text, escaped] : escapes)
    EXPECT_EQ(escapeOrigin(text), escaped) << text;
}

bool isFolderName(const std::string &name) {
  if (name.empty() || name.size() > 255)
    return false;
  for (const char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
      return false;
  return true;
}

TEST(Workplaces, LongOriginsGetAShortenedName) {
  // The longest name host with a port: the full form would be 285 bytes.
  const Origin longName = origin("https://" + std::string(249, 'a') + ".com:8443");
  const std::string name = workplaceFolder(SitePlace{longName});
  EXPECT_EQ(name, "origin-https_3a__2f__2f_" + std::string(164, 'a') +
                      "_za12f0a6bab66a6a40243030351e40c0766dfdc639924de7ba38d0a3203aad299_");
  EXPECT_EQ(name.size(), 255u);

  // Escapes are never cut in the middle.
  const Origin colons = origin("http://[" + std::string(250, ':') + "]");
  std::string expected = "origin-http_3a__2f__2f__5b_";
  for (int i = 0; i < 40; ++i)
    expected += "_3a_";
  expected += "_z0a3cbd8472be91f21e1483e3e07a199560507b3b5d5341e3877200a5c5e968e9_";
  EXPECT_EQ(workplaceFolder(SitePlace{colons}), expected);

  // Origins that differ only beyond the kept prefix still get their own folders, and every
  // name stays one component of the allowed characters.
  std::set<std::string> names;
  for (const std::string tail : {".com:8443", ".com:8444", ".com", ".org:8443"}) {
    const std::string n =
        workplaceFolder(SitePlace{origin("https://" + std::string(249, 'a') + tail)});
    EXPECT_TRUE(isFolderName(n)) << n;
    names.insert(n);
  }
  EXPECT_EQ(names.size(), 4u);

  // Up to 255 bytes the full form stands.
  const Origin fits = origin("http://" + std::string(255 - 23, 'b'));
  EXPECT_EQ(workplaceFolder(SitePlace{fits}), "origin-" + escapeOrigin(fits));
  EXPECT_EQ(workplaceFolder(SitePlace{fits}).size(), 255u);
}

} // namespace
} // namespace gateway
