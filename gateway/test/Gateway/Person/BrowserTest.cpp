/*
 * Exercises the desk where a question waits for a person to answer it in a browser, from key
 * comparison up to a complete ask. No socket is opened: requests are built as values, handed to
 * questionApp, and the returned responses are compared. An answer posted to a question's page
 * takes the question off the desk and puts the choice in the Ask's slot, where the asking side
 * waits. A page that goes away reports to the closed path, and closingGrace may then settle the
 * slot as dismissed. The BrowserQuestionApp tests record those effects, while the BrowserAsk tests
 * let them run against a waiting channelAsk.
 */
#include "Gateway/Person/Browser.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace gateway::person {
namespace {

using namespace std::chrono_literals;

const std::vector<Reply> yesNo{{"y", "yes"}, {"n", "no"}};
const std::string key32 = "0123456789abcdef0123456789abcdef";

TEST(BrowserDesk, NewDeskAndItsAddresses) {
  const Desk desk = newDesk(50123);
  EXPECT_EQ(desk.deskHost, "127.0.0.1:50123");
  // Nine characters of address, the colon and five port digits make 15. The Host check compares
  // against this string, so the port belongs to it.
  EXPECT_EQ(desk.deskHost.size(), 15u);
  EXPECT_EQ(desk.deskWaiting->size(), 0u);
  // Durations count picoseconds: 2'000'000'000'000 of them are 2 seconds, which the next line
  // expects as 2'000'000 microseconds.
  EXPECT_EQ(desk.deskGrace, Duration::fromPicoseconds(2'000'000'000'000));
  EXPECT_EQ(graceMicroseconds(desk.deskGrace), 2'000'000us);
  EXPECT_EQ(deskBaseUrl(newDesk(8080)), "http://127.0.0.1:8080");
  // Two desks share nothing.
  const Desk other = newDesk(50124);
  // The desk is const, yet it can be registered into because deskWaiting is reached through a
  // pointer. Each newDesk call must therefore make its own store, or the question would turn up on
  // the other desk too.
  registerQuestion(desk, key32, newAsk("q", yesNo));
  EXPECT_FALSE(findQuestion(other, key32));
}

TEST(BrowserDesk, RegisterReplacesRemoveAndTake) {
  const Desk desk = newDesk(1);
  registerQuestion(desk, key32, newAsk("first", yesNo));
  // Registering under a key already in use replaces the earlier question, so the size stays 1 and
  // the second text is the one found.
  registerQuestion(desk, key32, newAsk("second", yesNo));
  EXPECT_EQ(desk.deskWaiting->size(), 1u);
  EXPECT_EQ(findQuestion(desk, key32)->askQuestion, "second");
  removeQuestion(desk, "absent");
  EXPECT_EQ(desk.deskWaiting->size(), 1u);
  // Same length as key32 and different only in the last character, f against 0, so a lookup that
  // compared just a prefix would fail here.
  EXPECT_FALSE(findQuestion(desk, key32.substr(0, 31) + "0"));
  EXPECT_FALSE(takeQuestion(desk, "absent"));
  EXPECT_EQ(takeQuestion(desk, key32)->askQuestion, "second");
  EXPECT_FALSE(findQuestion(desk, key32));
  // The key has already been taken, so this checks that removing it again does no harm. Cleanup
  // after an answered ask relies on that.
  removeQuestion(desk, key32);
}

TEST(BrowserDesk, ExactlyOneOfRacingTakesGetsTheQuestion) {
  // A race may not show in a single run, so it is repeated 50 times, each round with a fresh desk
  // and four threads after the same key. Finding and removing have to be one step: if they were
  // two, several threads could find the question before one removed it, and got would exceed 1.
  for (int round = 0; round < 50; ++round) {
    const Desk desk = newDesk(1);
    registerQuestion(desk, key32, newAsk("q", yesNo));
    std::atomic<int> got = 0;
    std::vector<std::thread> takers;
    for (int i = 0; i < 4; ++i)
      takers.emplace_back([&] {
        if (takeQuestion(desk, key32))
          ++got;
      });
    for (auto &t : takers)
      t.join();
    EXPECT_EQ(got, 1);
  }
}

TEST(BrowserDesk, SameKeyIsExact) {
  EXPECT_TRUE(sameKey(key32, key32));
  // Drops the first character, so the lengths are 32 and 31. A shorter key must be unequal, not
  // compared over the part both have.
  EXPECT_FALSE(sameKey(key32, key32.substr(1)));
  EXPECT_FALSE(sameKey("abc", "abd"));
  EXPECT_FALSE(sameKey("abc", "ABC"));
  EXPECT_TRUE(sameKey("", ""));
}

TEST(BrowserSlot, FirstPutWinsAndTakeTimesOut) {
  HeardSlot slot;
  // A zero wait on an empty slot returns nothing at once. Other tests use take(0us) in this way to
  // look at a slot without blocking.
  EXPECT_EQ(slot.take(0us), std::nullopt);
  EXPECT_TRUE(slot.putIfEmpty(Chose{"y"}));
  // The refused put must leave the first value in place, which the take on the next line confirms.
  EXPECT_FALSE(slot.putIfEmpty(Dismissed{}));
  EXPECT_EQ(slot.take(std::nullopt), Heard(Chose{"y"}));
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    slot.putIfEmpty(Dismissed{});
  });
  // Dismissed was refused above and is accepted here, because the take in between emptied the
  // slot. The 10 seconds are only an upper bound: the put after about 20 ms wakes the wait.
  EXPECT_EQ(slot.take(10s), Heard(Dismissed{}));
  later.join();
}

TEST(BrowserPages, ExactBytes) {
  const std::string shellHead =
      "<!DOCTYPE HTML><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Marrowvane "
      "gateway</title><style>:root{color-scheme:light dark}body{font:16px "
      "system-ui,sans-serif;max-width:40em;margin:2em auto;padding:0 "
      "1em}pre{white-space:pre;overflow-x:auto;font:inherit;font-size:min(1em,calc((100vw - "
      "3em)/40))}button{display:block;margin:.5em 0;padding:.5em "
      "1em;font:inherit}</style></head><body><h1>Marrowvane gateway</h1>";
  // Asserted rather than expected because every page below is compared with this prefix; if it is
  // wrong, the later failures say nothing new.
  ASSERT_EQ(shellHead.size(), 414u);
  EXPECT_EQ(answeredPage(), shellHead + "<p>Answered. You can close this tab.</p></body></html>");
  const std::string page = questionPage("", yesNo);
  // The 414 bytes of the head plus 133: 11 for the empty pre, 20 for the form tag, 41 and 40 for
  // the two buttons, 7 and 14 for the closing tags.
  EXPECT_EQ(page.size(), 547u);
  EXPECT_EQ(page, shellHead + "<pre></pre><form method=\"post\"><button name=\"key\" "
                              "value=\"y\">yes</button><button name=\"key\" "
                              "value=\"n\">no</button></form></body></html>");
  EXPECT_EQ(questionPage("q", {}),
            shellHead + "<pre>q</pre><form method=\"post\"></form></body></html>");
  // Controls as the person is shown them anywhere: escaped, line breaks kept.
  EXPECT_EQ(questionPage("<script>\"it's\" & \x1b[2J\t\r\n\x7f\xC3\xA9 \u202Eevil\u0085", {}),
            shellHead +
                "<pre>&lt;script&gt;&quot;it&#39;s&quot; &amp; \\u001b[2J\t\r\n\\u007f\xC3\xA9 "
                "\\u202eevil\\u0085</pre><form method=\"post\"></form></body></html>");
  // Keys are escaped for use inside a quoted attribute, so quotes and the apostrophe are replaced
  // as well as the ampersand and angle bracket. Two replies with the same key still give two
  // buttons, in the order given.
  EXPECT_EQ(replyButtons({{"a\"&<'", "x>\x01"}, {"a\"&<'", "y"}}),
            "<button name=\"key\" value=\"a&quot;&amp;&lt;&#39;\">x&gt;</button>"
            "<button name=\"key\" value=\"a&quot;&amp;&lt;&#39;\">y</button>");
}

TEST(BrowserPages, HeadersAndTheScriptAfterThePage) {
  const PageHeaders &plain = plainPageHeaders();
  // The checks below index into the list, so the size is asserted first. Order is part of what is
  // tested: the question page's policy is later read at index 1 as well.
  ASSERT_EQ(plain.size(), 5u);
  EXPECT_EQ(plain[0],
            (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
  EXPECT_EQ(plain[1].first, "Content-Security-Policy");
  EXPECT_EQ(plain[1].second, "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                             "frame-ancestors 'none'; base-uri 'none'");
  EXPECT_EQ(plain[1].second.size(), 106u);
  EXPECT_EQ(plain[2].second, "no-store");
  EXPECT_EQ(plain[3].second, "same-origin");
  EXPECT_EQ(plain[4], (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}));

  const Ask ask = newAsk("q", yesNo);
  EXPECT_EQ(beaconScript(key32),
            "addEventListener('pagehide',function(){navigator.sendBeacon('/ask/" + key32 +
                "/closed')})");
  // The script is appended after the complete page, so questionPage itself stays free of scripts.
  // The nonce on the tag has to be the one named in the response's policy, or the browser will not
  // run it.
  EXPECT_EQ(questionPageBody(key32, "abc", ask), questionPage("q", yesNo) +
                                                     "<script nonce=\"abc\">" +
                                                     beaconScript(key32) + "</script>");
}

TEST(BrowserPages, PostedReplyKey) {
  struct Case {
    std::string_view body;
    std::optional<std::string> key;
  };
  // The first pair named key decides, even when it has no value, so "key&key=y" gives nothing and
  // "key=n&key=y" gives n. Names and values match by exact case. Decoding comes first: %79 is y, a
  // plus becomes a space so "y+" matches no reply, a leading question mark is dropped, and a
  // semicolon separates pairs like an ampersand.
  const std::vector<Case> cases{
      {"key=y", "y"},           {"key=Y", std::nullopt},
      {"key", std::nullopt},    {"key&key=y", std::nullopt},
      {"key=n&key=y", "n"},     {"a=y", std::nullopt},
      {"Key=y", std::nullopt},  {"key=%FF", std::nullopt},
      {"key=", std::nullopt},   {"?key=y", "y"},
      {"key=%79", "y"},         {"a=1;key=y", "y"},
      {"key=y+", std::nullopt}, {"", std::nullopt},
  };
  for (const Case &c : cases)
    EXPECT_EQ(postedReplyKey(yesNo, form::decodeForm(c.body)), c.key) << c.body;
  // With no replies on offer there is no key to match, so even a well-formed answer is rejected.
  EXPECT_EQ(postedReplyKey({}, form::decodeForm("key=y")), std::nullopt);
  // A key holding U+FFFD still matches only itself.
  EXPECT_EQ(postedReplyKey({{"\xEF\xBF\xBD", "odd"}}, form::decodeForm("key=%FF")), "\xEF\xBF\xBD");
}

// A desk on port 4242 with one question waiting under key32, and recorded effects.
class BrowserQuestionApp : public ::testing::Test {
protected:
  Desk desk = newDesk(4242);
  // The desk gets this same Ask in SetUp. Its visit counter and slot are held through pointers, so
  // the tests read here what the handler did to the registered question.
  Ask ask = newAsk("Allow it?", yesNo);
  int nonces = 0;
  std::vector<std::int64_t> graces;
  // Goes into each request as its time. Tests advance it by hand, so rules that depend on the time
  // between a load and a closing report run without sleeping.
  std::chrono::steady_clock::time_point clock{std::chrono::hours(1)};

  void SetUp() override { registerQuestion(desk, key32, ask); }

  // Hands one request to the handler with the desk's own Host unless a test overrides it. The
  // grace callback only records the count, so no closing check follows by itself; a test that
  // wants one calls closingGrace.
  PageResponse send(std::string method, std::vector<std::string> segments, std::string body = "",
                    PageHeaders headers = {{"Host", "127.0.0.1:4242"}}) {
    const PageRequest request{
        std::move(method), std::move(segments), std::move(headers), std::move(body), false, clock};
    return questionApp(
        desk, request,
        [this]() -> std::expected<std::string, llm::IoFailure> {
          // Numbered from 1, so a test can tell which page load a nonce was drawn for.
          return "nonce" + std::to_string(++nonces);
        },
        [this](const Desk &, const Ask &, std::int64_t count) { graces.push_back(count); });
  }
};

TEST_F(BrowserQuestionApp, RouteTable) {
  struct Case {
    std::string method;
    std::vector<std::string> segments;
    int status;
  };
  const std::string absent = "ffffffffffffffffffffffffffffffff";
  // The order of checks shows in the statuses. An unknown path shape is 404 whatever the method.
  // On a known shape the method is judged before the key is looked up, so HEAD with an absent key
  // is 405 while GET with the same key is 404. Methods and segments match by exact case, and an
  // empty or extra trailing segment makes a different path.
  const std::vector<Case> cases{
      {"GET", {}, 404},
      {"GET", {"other"}, 404},
      {"GET", {"ask"}, 404},
      {"POST", {"ask"}, 404},
      {"GET", {"ask", absent}, 404},
      {"POST", {"ask", absent}, 404},
      {"HEAD", {"ask", key32}, 405},
      {"PUT", {"ask", key32}, 405},
      {"get", {"ask", key32}, 405},
      {"HEAD", {"ask", absent}, 405},
      {"GET", {"ask", key32, "closed"}, 405},
      {"GET", {"ask", absent, "closed"}, 405},
      {"POST", {"ask", absent, "closed"}, 404},
      {"POST", {"ask", key32, "other"}, 404},
      {"GET", {"ask", key32, ""}, 404},
      {"POST", {"ask", key32, "closed", "x"}, 404},
      {"GET", {"Ask", key32}, 404},
      {"POST", {"ask", key32, "Closed"}, 404},
  };
  for (const Case &c : cases) {
    const PageResponse response = send(c.method, c.segments);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.segments.size();
    EXPECT_EQ(response.headers, plainPageHeaders());
    EXPECT_EQ(response.body, "");
  }
  // None of the requests above may have side effects: no visit counted, no grace started, and the
  // question still waiting.
  EXPECT_EQ(ask.askVisits->load(), 0);
  EXPECT_TRUE(graces.empty());
  EXPECT_TRUE(findQuestion(desk, key32));
}

TEST_F(BrowserQuestionApp, HostMustBeTheDesksExactly) {
  // Only the first Host header counts. The pair that starts with localhost is refused although the
  // right value follows, and the reverse order is accepted at the end of this test. The value must
  // match exactly, down to a trailing space.
  const std::vector<PageHeaders> refused{
      {},
      {{"Host", "localhost:4242"}},
      {{"Host", "127.0.0.1"}},
      {{"Host", "127.0.0.1:4243"}},
      {{"Host", "127.0.0.1:4242 "}},
      {{"Host", "localhost:4242"}, {"Host", "127.0.0.1:4242"}},
      {{"X-Host", "127.0.0.1:4242"}},
  };
  for (const PageHeaders &headers : refused) {
    const PageResponse response = send("GET", {"ask", key32}, "", headers);
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.reason, "Forbidden");
  }
  // This path would be 404 under a good Host, so the 403 shows that the Host check comes before
  // routing.
  EXPECT_EQ(send("GET", {}, "", {}).status, 403);
  EXPECT_EQ(ask.askVisits->load(), 0);
  // Header names are compared without regard to case, unlike the value.
  for (const std::string_view name : {"host", "HOST", "hOsT"})
    EXPECT_EQ(send("GET", {"ask", key32}, "", {{std::string(name), "127.0.0.1:4242"}}).status, 200);
  EXPECT_EQ(send("GET", {"ask", key32}, "", {{"Host", "127.0.0.1:4242"}, {"Host", "x"}}).status,
            200);
}

TEST_F(BrowserQuestionApp, PageLoadsCountAndCarryTheirOwnNonce) {
  const PageResponse first = send("GET", {"ask", key32});
  const PageResponse second = send("GET", {"ask", key32});
  EXPECT_EQ(ask.askVisits->load(), 2);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.reason, "OK");
  EXPECT_EQ(first.body, questionPageBody(key32, "nonce1", ask));
  EXPECT_EQ(second.body, questionPageBody(key32, "nonce2", ask));
  ASSERT_EQ(first.headers.size(), 5u);
  // The plain policy with two additions: script-src admits just the script carrying this load's
  // nonce, and connect-src lets that script send its closing report to the desk. Without the
  // second the browser would block the beacon.
  EXPECT_EQ(first.headers[1].second,
            "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors "
            "'none'; base-uri 'none'; script-src 'nonce-nonce1'; connect-src 'self'");
}

TEST_F(BrowserQuestionApp, AnswersAreTakenOnce) {
  // An answer that matches no reply must not use up the question. The key is checked before the
  // question is taken, so a later valid answer still works.
  EXPECT_EQ(send("POST", {"ask", key32}, "key=x").status, 400);
  EXPECT_EQ(send("POST", {"ask", key32}, "").status, 400);
  EXPECT_TRUE(findQuestion(desk, key32));
  const PageResponse answered = send("POST", {"ask", key32}, "key=y");
  EXPECT_EQ(answered, answeredResponse());
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(ask.askSlot->take(0us), Heard(Chose{"y"}));
  // The first answer took the question off the desk, so repeating it finds nothing and gets 404
  // instead of a second confirmation.
  EXPECT_EQ(send("POST", {"ask", key32}, "key=y").status, 404);
}

TEST_F(BrowserQuestionApp, AnswerToASettledSlotIsNotConfirmed) {
  // Settles the slot while the question is still on the desk, as happens when a dismissal arrives
  // just before an answer. The put then fails, so the person is not told that the answer counted,
  // and the dismissal stands.
  ask.askSlot->putIfEmpty(Dismissed{});
  EXPECT_EQ(send("POST", {"ask", key32}, "key=n").status, 404);
  EXPECT_EQ(ask.askSlot->take(0us), Heard(Dismissed{}));
}

TEST_F(BrowserQuestionApp, OversizedAnswerIsRefused) {
  // The body is a valid answer; the final true is what marks the request as too large. The 413
  // therefore comes from the flag, and the question must survive it.
  PageRequest request{"POST", {"ask", key32}, {{"Host", "127.0.0.1:4242"}}, "key=y", true};
  const PageResponse response = questionApp(
      desk, request, [] { return std::string("n"); }, [](auto &&...) {});
  EXPECT_EQ(response.status, 413);
  EXPECT_TRUE(findQuestion(desk, key32));
}

TEST_F(BrowserQuestionApp, BeaconsStartGracesWithTheCountAtClosing) {
  // No page has been loaded yet, so this report records a count of 0.
  EXPECT_EQ(send("POST", {"ask", key32, "closed"}).status, 204);
  send("GET", {"ask", key32});
  // Closed at once: a page loaded only once replaced nothing, so its beacon is its own.
  clock += 100ms;
  send("POST", {"ask", key32, "closed"});
  clock += 10s;
  EXPECT_EQ(send("POST", {"ask", key32, "closed"}), noContentResponse());
  // A reload: the new page is asked for just before the old one reports that it went away.
  clock += 100ms;
  send("GET", {"ask", key32});
  clock += 100ms;
  send("POST", {"ask", key32, "closed"});
  // The last report arrives when two loads have been counted, yet it records 1. The second load
  // came only 100 ms earlier, so the report is put down to the page it replaced. Recording 2 would
  // let the grace dismiss a question whose reloaded page is still open.
  EXPECT_EQ(graces, (std::vector<std::int64_t>{0, 1, 1, 1}));

  // The check after the grace: a load since the beacon keeps the question waiting.
  closingGrace(ask, 1);
  EXPECT_EQ(ask.askSlot->take(0us), std::nullopt);
  // Two loads have been counted and the report also says 2, so nothing was loaded since and the
  // slot is settled as dismissed. With 1 above the numbers differed and the slot stayed empty.
  closingGrace(ask, 2);
  EXPECT_EQ(ask.askSlot->take(0us), Heard(Dismissed{}));
  ask.askSlot->putIfEmpty(Chose{"n"});
  // The counts match again, but the slot already holds an answer, and a late grace must not
  // overwrite it.
  closingGrace(ask, 2);
  EXPECT_EQ(ask.askSlot->take(0us), Heard(Chose{"n"}));
}

// A page of another origin that has the key: its answer and its closing report are refused
// before anything is looked up, and the question stays open; it may still open the page, which
// counts as no load of it.
TEST_F(BrowserQuestionApp, OnlyThePageItselfAnswersOrReportsClosing) {
  // The Host is right, so that check passes. The origin differs only by port, and a browser calls
  // that same-site because ports do not count towards a site; same-site must therefore not be
  // taken for the page itself.
  const PageHeaders foreign{{"Host", "127.0.0.1:4242"},
                            {"Origin", "http://127.0.0.1:4243"},
                            {"Sec-Fetch-Site", "same-site"}};
  // The last two paths would be 404 if they were looked up. Getting the same refusal for all four
  // means that a foreign page cannot learn from the status whether a key exists.
  for (const std::vector<std::string> &path : {std::vector<std::string>{"ask", key32},
                                               {"ask", key32, "closed"},
                                               {"ask", "ffffffffffffffffffffffffffffffff"},
                                               {"elsewhere"}}) {
    const PageResponse refused = send("POST", path, "key=y", foreign);
    EXPECT_EQ(refused, notFromPageResponse()) << path.back();
  }
  EXPECT_EQ(notFromPageResponse().status, 403);
  EXPECT_EQ(notFromPageResponse().body, notFromPageText);
  EXPECT_EQ(notFromPageResponse().headers[0].second, "text/plain; charset=utf-8");
  EXPECT_TRUE(graces.empty());
  EXPECT_EQ(ask.askSlot->take(0us), std::nullopt);
  ASSERT_TRUE(findQuestion(desk, key32));

  // Its load of the page is served, but counts as no load of the page the person sees.
  EXPECT_EQ(send("GET", {"ask", key32}, "", foreign).status, 200);
  EXPECT_EQ(ask.askVisits->load(), 0);
  // Browsers send none when the person opens an address directly, which is how the question page
  // is normally reached, so this load has to count.
  EXPECT_EQ(
      send("GET", {"ask", key32}, "", {{"Host", "127.0.0.1:4242"}, {"Sec-Fetch-Site", "none"}})
          .status,
      200);
  EXPECT_EQ(ask.askVisits->load(), 1);
  const PageHeaders own{{"Host", "127.0.0.1:4242"},
                        {"Origin", "http://127.0.0.1:4242"},
                        {"Sec-Fetch-Site", "same-origin"}};
  EXPECT_EQ(send("POST", {"ask", key32, "closed"}, "", own).status, 204);
  // One, not two: the foreign load was served but left out of the count that the grace compares.
  EXPECT_EQ(graces, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(send("POST", {"ask", key32}, "key=y", own), answeredResponse());
  EXPECT_EQ(ask.askSlot->take(0us), Heard(Chose{"y"}));
}

TEST_F(BrowserQuestionApp, NonceFailureIsAServerError) {
  const PageRequest request{"GET", {"ask", key32}, {{"Host", "127.0.0.1:4242"}}, ""};
  // The page cannot be sent without a nonce for its script, so a failing source ends the request
  // with 500.
  const PageResponse response = questionApp(
      desk, request,
      []() -> std::expected<std::string, llm::IoFailure> {
        return std::unexpected(llm::userError("no randomness"));
      },
      [](auto &&...) {});
  EXPECT_EQ(response.status, 500);
}

TEST(BrowserChannel, WaitIsRoundedHalfToEven) {
  EXPECT_EQ(waitOf(Duration::fromSeconds(86400)), 86'400'000'000us);
  // 1'500'000 picoseconds are 1.5 microseconds, halfway, and go to the even 2; 2.5 goes down to 2
  // for the same reason. One picosecond past halfway, 2'500'001, rounds up to 3.
  EXPECT_EQ(waitOf(Duration::fromPicoseconds(1'500'000)), 2us);
  EXPECT_EQ(waitOf(Duration::fromPicoseconds(2'500'000)), 2us);
  EXPECT_EQ(waitOf(Duration::fromPicoseconds(2'500'001)), 3us);
  EXPECT_EQ(waitOf(Duration::fromPicoseconds(499'999)), 0us);
  EXPECT_EQ(waitOf(Duration::fromSeconds(0)), 0us);
  // A negative length and a very large one both give no value, so callers must handle the empty
  // case apart from a wait of zero.
  EXPECT_EQ(waitOf(Duration::fromSeconds(-1)), std::nullopt);
  EXPECT_EQ(waitOf(Duration::fromSeconds(1'000'000'000)), std::nullopt);
}

TEST(BrowserChannel, BrowserInvocation) {
  EXPECT_EQ(browserInvocation("darwin", "http://x/").invProgram, "open");
  // Only the exact lower-case darwin selects open; every other name here, including Darwin and
  // mingw32, gets xdg-open. The address is passed as one argument.
  for (const std::string_view os : {"Darwin", "linux", "mingw32"}) {
    const llm::Invocation inv = browserInvocation(os, "http://127.0.0.1:1/ask/k");
    EXPECT_EQ(inv, (llm::Invocation{
                       "xdg-open", {llm::ArgumentText{"http://127.0.0.1:1/ask/k"}}, "", "."}));
  }
  EXPECT_EQ(browserFailureLine("ShellExecuteW gave 2", "http://127.0.0.1:1/ask/k"),
            "Could not open a browser (ShellExecuteW gave 2). To answer the gateway's question, "
            "open http://127.0.0.1:1/ask/k");
}

class BrowserAsk : public ::testing::Test {
protected:
  Desk desk = newDesk(4242);
  // Atomic because asks on different threads may draw tokens at the same time.
  std::atomic<int> drawn = 0;
  // Needed where two asks run at once. The other tests make one ask at a time and read the list
  // after it has returned.
  std::mutex openedLock;
  std::vector<std::string> opened;
  std::vector<std::thread> browsers;

  // The browser threads use the fixture's members, so they have to finish before it is destroyed;
  // destroying a thread that was not joined would also end the program.
  void TearDown() override {
    for (std::thread &t : browsers)
      t.join();
  }

  TokenSource tokens() {
    return [this]() -> std::expected<std::string, llm::IoFailure> {
      // 31 letters and one digit give 32 characters. The digit is the draw count modulo 10, so
      // tokens repeat after ten draws in a test.
      return std::string(31, 'a') + std::to_string(++drawn % 10);
    };
  }
  // An opener that plays the browser: it answers through the handler from another thread.
  Opener answering(std::function<void(const std::string &key)> act) {
    // Copies act into the opener, which is called long after this function has returned. The key
    // is whatever follows the last slash of the address.
    return [this, act](const std::string &url) {
      opened.push_back(url);
      const std::string key = url.substr(url.rfind('/') + 1);
      browsers.emplace_back(act, key);
    };
  }
  // Runs closingGrace at once inside the request instead of after a delay, so a closing report
  // takes effect before post returns.
  PageResponse post(const std::string &key, std::string body, bool closed = false) {
    std::vector<std::string> segments{"ask", key};
    if (closed)
      segments.push_back("closed");
    return questionApp(
        desk, PageRequest{"POST", segments, {{"Host", desk.deskHost}}, body}, tokens(),
        [](const Desk &, const Ask &ask, std::int64_t count) { closingGrace(ask, count); });
  }
};

TEST_F(BrowserAsk, AnsweredThroughThePage) {
  const PersonChannel channel = browserAsk(
      desk, Duration::fromSeconds(30),
      answering([this](const std::string &key) { EXPECT_EQ(post(key, "key=n").status, 200); }),
      tokens());
  EXPECT_EQ(channel.channelAsk("Allow it?", yesNo), Heard(Chose{"n"}));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "http://127.0.0.1:4242/ask/" + std::string(31, 'a') + "1");
  EXPECT_EQ(desk.deskWaiting->size(), 0u);
  EXPECT_TRUE(channel.channelTell("ignored").has_value());
}

TEST_F(BrowserAsk, DismissedWhenThePageGoes) {
  // The page is never fetched, so the report carries 0 and the visit count is still 0. They match,
  // and the ask ends as dismissed.
  const PersonChannel channel = browserAsk(
      desk, Duration::fromSeconds(30),
      answering([this](const std::string &key) { EXPECT_EQ(post(key, "", true).status, 204); }),
      tokens());
  EXPECT_EQ(channel.channelAsk("q", yesNo), Heard(Dismissed{}));
  EXPECT_EQ(desk.deskWaiting->size(), 0u);
}

TEST_F(BrowserAsk, NoLimitLeftIsUnheardAndTheQuestionIsRemoved) {
  // Even with no time to wait, the browser is opened once before the ask gives up.
  const PersonChannel now = browserAsk(
      desk, Duration::fromSeconds(0), [this](const std::string &url) { opened.push_back(url); },
      tokens());
  EXPECT_EQ(now.channelAsk("q", yesNo), Heard(Unheard{}));
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(desk.deskWaiting->size(), 0u);

  // One fiftieth of a second is 20 ms: here a real wait runs out, whereas the case above had none.
  const PersonChannel brief = browserAsk(
      desk, Duration::fromFraction(1, 50), [](const std::string &) {}, tokens());
  EXPECT_EQ(brief.channelAsk("q", yesNo), Heard(Unheard{}));
  EXPECT_EQ(desk.deskWaiting->size(), 0u);
}

TEST_F(BrowserAsk, RemovedWhenTheOpenerThrows) {
  const PersonChannel channel = browserAsk(
      desk, Duration::fromSeconds(30),
      [](const std::string &) { throw std::runtime_error("no browser"); }, tokens());
  // The question is already registered when the opener runs, so its removal must also happen when
  // an exception leaves channelAsk.
  EXPECT_THROW((void)channel.channelAsk("q", yesNo), std::runtime_error);
  EXPECT_EQ(desk.deskWaiting->size(), 0u);
}

TEST_F(BrowserAsk, KeyFailureRegistersNothing) {
  const PersonChannel channel = browserAsk(
      desk, Duration::fromSeconds(30), [this](const std::string &url) { opened.push_back(url); },
      []() -> std::expected<std::string, llm::IoFailure> {
        return std::unexpected(llm::userError("no randomness"));
      });
  EXPECT_FALSE(channel.channelAsk("q", yesNo).has_value());
  // The key is drawn before anything else, since both the address and the registration need it.
  // When that fails, no browser opens and the error is returned.
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(desk.deskWaiting->size(), 0u);
}

TEST_F(BrowserAsk, TwoAsksInFlightGetTheirOwnAnswers) {
  const PersonChannel channel = browserAsk(
      desk, Duration::fromSeconds(30),
      [this](const std::string &url) {
        const std::lock_guard hold(openedLock);
        opened.push_back(url);
      },
      tokens());
  std::optional<std::expected<Heard, llm::IoFailure>> a, b;
  // Returns a copy made under the lock, so the caller can look at it while the asking threads are
  // still adding addresses.
  const auto openedSoFar = [&] {
    const std::lock_guard hold(openedLock);
    return opened;
  };
  std::thread first([&] { a = channel.channelAsk("first", yesNo); });
  // The second ask starts only after the first has opened its address, which fixes that urls[0]
  // belongs to first and urls[1] to second.
  while (openedSoFar().size() < 1)
    std::this_thread::yield();
  std::thread second([&] { b = channel.channelAsk("second", yesNo); });
  while (openedSoFar().size() < 2)
    std::this_thread::yield();
  const std::vector<std::string> urls = openedSoFar();
  ASSERT_EQ(urls.size(), 2u);
  const auto keyOf = [](const std::string &url) { return url.substr(url.rfind('/') + 1); };
  // Answered in reverse order with different replies, so an ask that received the other's answer,
  // or simply the earliest one, would fail below.
  EXPECT_EQ(post(keyOf(urls[1]), "key=n").status, 200);
  EXPECT_EQ(post(keyOf(urls[0]), "key=y").status, 200);
  first.join();
  second.join();
  // The outer star opens the optional filled by the thread, the inner one the expected. Both are
  // read only after the joins.
  EXPECT_EQ(**a, Heard(Chose{"y"}));
  EXPECT_EQ(**b, Heard(Chose{"n"}));
}

} // namespace
} // namespace gateway::person
