/*
 * Pins the exact bytes of the HTML frame, the content security policy and the header list that
 * pages are sent with. The policy text is checked first by itself and then reused through
 * pagePolicy as the expected value inside the headers. Sizes are asserted next to the texts, so an
 * edit to either needs its number changed too.
 */
#include "Gateway/Person/Page.hpp"

#include <gtest/gtest.h>

namespace gateway::person {
namespace {

const std::string shellStart =
    "<!DOCTYPE HTML><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Marrowvane "
    "gateway</title><style>:root{color-scheme:light dark}body{font:16px "
    "system-ui,sans-serif;max-width:40em;margin:2em auto;padding:0 "
    "1em}pre{white-space:pre;overflow-x:auto;font:inherit;font-size:min(1em,calc((100vw - "
    "3em)/40))}button{display:block;margin:.5em 0;padding:.5em "
    "1em;font:inherit}</style></head><body><h1>Marrowvane gateway</h1>";

TEST(PageShell, TheFrameAroundTheBody) {
  // The closing tags add 14 bytes, which gives the 428 checked below for an empty body.
  ASSERT_EQ(shellStart.size(), 414u);
  const std::string empty = pageShell([](html::Writer &) {});
  EXPECT_EQ(empty, shellStart + "</body></html>");
  EXPECT_EQ(empty.size(), 428u);

  // The body callback must run exactly once, because a second run would repeat its side effects.
  int runs = 0;
  const std::string one = pageShell([&](html::Writer &out) {
    ++runs;
    out.textElement("p", "x");
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(one, shellStart + "<p>x</p></body></html>");
}

TEST(PagePolicy, WithAndWithoutANonce) {
  const std::string fixed = "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                            "frame-ancestors 'none'; base-uri 'none'";
  EXPECT_EQ(pagePolicy(std::nullopt), fixed);
  EXPECT_EQ(fixed.size(), 106u);
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  const std::string with = pagePolicy(nonce);
  EXPECT_EQ(with, fixed + "; script-src 'nonce-" + nonce + "'; connect-src 'self'");
  // The fixed part is 106 bytes, the text around the nonce 41 and the nonce 32, which makes 179.
  EXPECT_EQ(with.size(), 179u);
  // Whether the optional is set decides if the script and connect parts appear, not what it holds.
  EXPECT_EQ(pagePolicy(std::string()), fixed + "; script-src 'nonce-'; connect-src 'self'");
}

TEST(PageHeaders, FiveHeadersInOrder) {
  const PageHeaders plain = pageHeaders(std::nullopt);
  EXPECT_EQ(plain, (PageHeaders{
                       {"Content-Type", "text/html; charset=utf-8"},
                       {"Content-Security-Policy", pagePolicy(std::nullopt)},
                       {"Cache-Control", "no-store"},
                       {"Referrer-Policy", "same-origin"},
                       {"X-Content-Type-Options", "nosniff"},
                   }));
  EXPECT_EQ(sharedPageHeaders(), plain);
  // Equal addresses show that the shared headers are one object handed out by reference, not built
  // on each call.
  EXPECT_EQ(&sharedPageHeaders(), &sharedPageHeaders());

  PageHeaders a = pageHeaders("aa"), b = pageHeaders("bb");
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[1].second, pagePolicy("aa"));
  // With the policy overwritten by the plain one, full equality proves that the nonce changes no
  // other header.
  a[1].second = b[1].second = plain[1].second;
  EXPECT_EQ(a, plain);
  EXPECT_EQ(b, plain);
}

} // namespace
} // namespace gateway::person
