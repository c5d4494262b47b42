#include "Gateway/Html.hpp"

#include <gtest/gtest.h>

#include <string>

namespace gateway::html {
namespace {

TEST(HtmlEscape, EveryCharacterOfTheRule) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&#39;f"},
      {"&amp;", "&amp;amp;"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      {std::string("nul\0x", 5), "nulx"},
      {"\x01\x08\x0b\x0c\x0e\x1f\x7f", ""},
      {"form\ffeed", "formfeed"},
      {" ~", " ~"},
      {"\u00e9\u2014\U0001F600 \u00a0", "\u00e9\u2014\U0001F600 \u00a0"},
      // Bytes of ill-formed UTF-8 pass unchanged; only ASCII bytes are ever touched.
      {"\xff\xfe<", "\xff\xfe&lt;"},
  };
  for (const auto &[in, out] : cases)
    EXPECT_EQ(escaped(in), out) << in;
}

TEST(HtmlEscape, LongTextInOnePass) {
  std::string in;
  for (int i = 0; i < 100000; ++i)
    in += "x<\x01";
  const std::string out = escaped(in);
  EXPECT_EQ(out.size(), 100000u * 5);
  EXPECT_EQ(out.substr(0, 10), "x&lt;x&lt;");
}

TEST(HtmlWriter, ElementsAttributesAndRawContent) {
  Writer out;
  out.doctype();
  out.element("html", {{"lang", "en"}}, [&] {
    out.open("meta", {{"charset", "utf-8"}});
    out.open("style");
    out.raw("a>b{}");
    out.close("style");
    const Attributes kept = {{"method", "post"}, {"action", "/x?a=1&b=\"2\""}};
    out.element("form", kept, [&] {
      out.open("input", {{"name", "n"}, {"value", ""}});
      out.textElement("p", "<b>bold</b> & 'so'");
    });
  });
  EXPECT_EQ(out.bytes(), "<!DOCTYPE HTML><html lang=\"en\"><meta charset=\"utf-8\"><style>a>b{}"
                         "</style><form method=\"post\" action=\"/x?a=1&amp;b=&quot;2&quot;\">"
                         "<input name=\"n\" value=\"\"><p>&lt;b&gt;bold&lt;/b&gt; &amp; "
                         "&#39;so&#39;</p></form></html>");
}

} // namespace
} // namespace gateway::html
